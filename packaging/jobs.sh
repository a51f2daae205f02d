# Sourced by packaging/start and tests/run-all: `jobs`, how many build (and
# test) jobs run at once. JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, else one
# per core; a value that is not a positive whole number is refused.
jobs=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS (or CMAKE_BUILD_PARALLEL_LEVEL) must be a positive whole number, not '$jobs'" >&2
  exit 2
fi
