// Bodies read ahead: a request with a body reaches the caller only once the
// whole body is stored, so a slow client never holds the one caller up. The
// bounds on body memory, partial heads and the disk; 100-continue; and the
// engine's own answers and drops while it reads a body.
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "h2_kit.h"
#include "httpapi/engine/queue.h"
#include "httpapi/limits.h"

namespace enginetest {
namespace {

// ASan keeps freed memory in quarantine and maps shadow memory, so the
// resident size says nothing about the engine's own use there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

// The process's resident set (VmRSS), in bytes.
std::int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// Open descriptors of this process and what each points at.
std::map<int, std::string> Descriptors() {
  std::map<int, std::string> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == dirfd(dir)) continue;
    char target[512];
    const std::string link = "/proc/self/fd/" + std::string(e->d_name);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  }
  closedir(dir);
  return out;
}

// Descriptors opened since `before` that are files, not sockets or the like.
std::map<int, std::string> NewFiles(const std::map<int, std::string>& before) {
  std::map<int, std::string> out;
  for (const auto& [fd, target] : Descriptors()) {
    auto it = before.find(fd);
    if (it != before.end() && it->second == target) continue;
    if (target.rfind("socket:", 0) == 0 || target.rfind("anon_inode:", 0) == 0 || target.rfind("pipe:", 0) == 0)
      continue;
    out[fd] = target;
  }
  return out;
}

bool EndsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Bytes the files behind `files` hold (their sizes, not their blocks).
std::uint64_t FileBytes(const std::map<int, std::string>& files) {
  std::uint64_t total = 0;
  for (const auto& [fd, target] : files) {
    struct stat st{};
    if (fstat(fd, &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// Nothing is in flight on any socket of the process: every byte sent on
// loopback has been read by whoever holds the other end.
bool SocketsDrained() {
  for (const auto& [fd, target] : Descriptors()) {
    if (target.rfind("socket:", 0) != 0) continue;
    int unread = 0, unsent = 0;
    if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) return false;
    if (ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) return false;
  }
  return true;
}

// SocketsDrained, but for the sockets `waiting` (clients holding answers
// they have not read yet).
bool SocketsDrainedBut(const std::set<int>& waiting) {
  for (const auto& [fd, target] : Descriptors()) {
    if (target.rfind("socket:", 0) != 0 || waiting.count(fd) > 0) continue;
    int unread = 0, unsent = 0;
    if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) return false;
    if (ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) return false;
  }
  return true;
}

std::set<std::string> DirectoryEntries(const char* path) {
  std::set<std::string> out;
  DIR* dir = opendir(path);
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) out.insert(e->d_name);
  closedir(dir);
  return out;
}

// Sends what the socket takes now of `bytes` from `*at`, without waiting.
// False when the connection broke.
bool SendSome(int fd, std::string_view bytes, std::size_t* at) {
  while (*at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + *at, bytes.size() - *at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      *at += static_cast<std::size_t>(n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// The body of the client's next answer; a marker when none came.
std::string AnswerBody(Client& client) {
  auto answer = client.Read();
  return answer ? answer->body : "(no answer)";
}

void NoDelay(Client& client) {
  int one = 1;
  setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A one-shot flag a thread can wait on for a bounded time.
class Signal {
 public:
  void Set() {
    {
      std::lock_guard lock(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool WaitFor(int ms) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Threads joined when the test leaves its scope, also through a failed
// ASSERT: every one of them ends by itself within a bounded wait.
class Threads {
 public:
  // `stop`, when given, is raised before the join, for a thread that loops
  // until told.
  explicit Threads(std::atomic<bool>* stop = nullptr) : stop_(stop) {}
  ~Threads() {
    if (stop_ != nullptr) *stop_ = true;
    JoinAll();
  }
  void Start(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
  void JoinAll() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::atomic<bool>* stop_;
  std::vector<std::thread> threads_;
};

class ReadAheadTest : public EngineTest {
 protected:
  // Receive, but a request that never comes can't hang the test: past `ms`
  // a watchdog client asks for /watchdog, which ends the wait and fails.
  Received ReceiveWithin(int ms = kWaitMs) {
    Signal done;
    std::unique_ptr<Client> dog;
    std::thread watchdog([&] {
      if (done.WaitFor(ms)) return;
      dog = std::make_unique<Client>(port_);
      dog->Send(Get("/watchdog"));
    });
    Received r = Receive();
    done.Set();
    watchdog.join();
    if (r.status == NO_ERROR && r.absPath == "/watchdog") {
      ADD_FAILURE() << "no request became ready within " << ms << " ms";
      (void)Respond(r.id, 200);
      r.status = ERROR_TIMEOUT;
    }
    return r;
  }

  // A request on a fresh connection is the next one the caller gets, so
  // nothing of an earlier client was delivered before it.
  void ExpectNextIsAFreshClient() {
    Client probe(port_);
    ASSERT_TRUE(probe.Send(Get("/probe")));
    ASSERT_NO_FATAL_FAILURE(Serve(ReceiveWithin(), {.path = "/probe", .answer = "probe"}, probe));
  }
};

// ---- Slow clients and the order of service ----------------------------------

TEST_F(ReadAheadTest, SlowUploadsWaitWhileEveryOtherClientIsServed) {
  constexpr int kGets = 50, kPosts = 10;
  struct Upload {
    std::string path;
    std::string body;
    std::string wire;
  };
  // The length body is past one body's memory bound, so it spills too.
  const std::string lengthBody = BinaryPattern(300 * 1024);
  const std::string chunkedBody = Pattern(40000);
  const Upload slow[] = {
      {.path = "/slow-length", .body = lengthBody, .wire = PostRequest("/slow-length", lengthBody)},
      {.path = "/slow-chunked", .body = chunkedBody,
       .wire = ChunkedRequest("/slow-chunked", chunkedBody, {.piece = 1000})},
  };
  auto getAnswer = [](const std::string& path) { return "answer to " + path + " " + Pattern(300); };
  auto postBody = [](int i) { return "post " + std::to_string(i) + " " + Pattern(2000 + static_cast<std::size_t>(i)); };

  Signal fastDone;
  std::atomic<int> slowStarted{0}, fastAnswered{0};
  Signal slowUnderway;
  Threads threads;
  for (const Upload& u : slow) {
    threads.Start([&, &u = u] {
      Client client(port_);
      NoDelay(client);
      // Trickled in small pieces; the last byte waits until every fast
      // client has its answer, so the upload is surely still incomplete.
      const std::size_t last = u.wire.size() - 1;
      for (std::size_t at = 0; at < last; at += 1024) {
        if (!client.Send(std::string_view(u.wire).substr(at, std::min<std::size_t>(1024, last - at)))) return;
        if (at == 0 && ++slowStarted == 2) slowUnderway.Set();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(fastDone.WaitFor(kWaitMs)) << u.path << ": the fast clients were not all answered";
      ASSERT_TRUE(client.Send(std::string_view(u.wire).substr(last)));
      auto answer = client.Read();
      ASSERT_TRUE(answer.has_value()) << u.path;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, u.path + " " + std::to_string(u.body.size()));
    });
  }
  for (int i = 0; i < kGets + kPosts; ++i) {
    threads.Start([&, i] {
      if (!slowUnderway.WaitFor(kWaitMs)) return;
      Client client(port_);
      const bool post = i >= kGets;
      const std::string path = (post ? "/p" : "/g") + std::to_string(i);
      ASSERT_TRUE(client.Send(post ? PostRequest(path, postBody(i)) : Get(path)));
      auto answer = client.Read();
      ASSERT_TRUE(answer.has_value()) << path;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, post ? postBody(i) : getAnswer(path)) << path;
      if (++fastAnswered == kGets + kPosts) fastDone.Set();
    });
  }

  // The caller: one thread, Receive and Respond in a loop.
  int fastServed = 0, slowServed = 0;
  for (int n = 0; n < kGets + kPosts + 2; ++n) {
    Received r = ReceiveWithin();
    ASSERT_EQ(r.status, NO_ERROR);
    if (r.absPath.rfind("/slow", 0) == 0) {
      EXPECT_EQ(fastServed, kGets + kPosts) << r.absPath << " was handed out before the fast requests";
      const Upload& u = r.absPath == slow[0].path ? slow[0] : slow[1];
      EXPECT_EQ(r.absPath, u.path);
      ExpectBody(r, u.body);
      ASSERT_EQ(Respond(r.id, 200, u.path + " " + std::to_string(u.body.size())), NO_ERROR);
      ++slowServed;
      continue;
    }
    const int i = std::stoi(r.absPath.substr(2));
    if (r.verb == HttpVerbPOST) {
      std::string body;
      EXPECT_EQ(ReadBody(r.id, body), ERROR_HANDLE_EOF);
      EXPECT_EQ(body, postBody(i));
      ASSERT_EQ(Respond(r.id, 200, body), NO_ERROR);
    } else {
      ASSERT_EQ(Respond(r.id, 200, getAnswer(r.absPath)), NO_ERROR);
    }
    ++fastServed;
  }
  threads.JoinAll();
  EXPECT_EQ(fastAnswered.load(), kGets + kPosts);
  EXPECT_EQ(slowServed, 2);
}

TEST_F(ReadAheadTest, RequestsAreServedInTheOrderTheyBecomeReady) {
  struct Case {
    const char* name = "";
    std::string head = "";
    std::string body = "";        // the body as sent
    std::string decoded = "";     // the body as the caller reads it
  };
  const std::string body = Pattern(4000);
  const Case cases[] = {
      {.name = "length", .head = PostHead("/slow", body.size()), .body = body, .decoded = body},
      {.name = "chunked", .head = ChunkedHead("/slow"), .body = ChunkedBody(body, {.piece = 500}), .decoded = body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PumpUntilConnections(0));
    Client slow(port_);
    const std::size_t half = c.body.size() / 2;
    ASSERT_TRUE(slow.Send(c.head + c.body.substr(0, half)));
    // Its head is parsed and its body begun before the next client comes.
    ASSERT_TRUE(PumpUntilConnections(1));
    ASSERT_TRUE(PumpUntil(SocketsDrained));
    Client later(port_);
    ASSERT_TRUE(later.Send(Get("/later")));
    // The request whose head came first is not ready yet.
    ASSERT_NO_FATAL_FAILURE(Serve(ReceiveWithin(), {.path = "/later", .answer = "later"}, later));

    ASSERT_TRUE(slow.Send(c.body.substr(half)));
    ASSERT_NO_FATAL_FAILURE(Serve(ReceiveWithin(), {.path = "/slow", .body = c.decoded, .answer = "slow"}, slow));
  }
}

// ---- Bodies past the memory bound -------------------------------------------

// Runs in a fresh directory of its own, so the spill file's directory holds
// nothing but what the engine might leave there.
class ReadAheadSpillTest : public ReadAheadTest {
 protected:
  void SetUp() override {
    ReadAheadTest::SetUp();
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    char dir[] = "readahead-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = std::string(home_) + "/" + dir;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ReadAheadTest::TearDown();
    if (dir_.empty()) return;
    EXPECT_EQ(chdir(home_), 0);
    EXPECT_EQ(rmdir(dir_.c_str()), 0) << "the engine left a file in " << dir_;
  }

  // Whether this file system frees the blocks of a punched hole.
  static bool CanPunchHoles() {
    int fd = open(".", O_TMPFILE | O_RDWR, 0600);
    if (fd < 0) return false;
    const std::string block(1 << 20, 'x');
    bool ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) &&
              fsync(fd) == 0 && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
    close(fd);
    return ok;
  }

  // How a body goes to /spill.
  struct Upload {
    std::size_t bodyMemory = httpapi::kMaxBodyMemoryBytes;  // one body's bound for this upload
    std::size_t bodyBytes = 0;
    bool chunked = false;
    std::size_t chunkBytes = 0;  // chunked: bytes per chunk
    bool chunkByChunk = false;   // each chunk read by the engine before the next is sent
  };

  // Sends the upload's body (BinaryPattern) on `client` and receives its
  // request, once it is ready.
  Received Store(Client& client, const Upload& u) {
    SetTimeouts({.headerWaitMs = 60000, .idleMs = 60000, .entityBodyMs = 60000, .sendWindowMs = 60000,
                 .lingerMs = 1000, .bodyMemoryBytes = u.bodyMemory});
    const std::string body = BinaryPattern(u.bodyBytes);
    Threads sender;
    if (u.chunkByChunk) {
      EXPECT_TRUE(client.Send(ChunkedHead("/spill")));
      for (std::size_t at = 0; at < body.size(); at += u.chunkBytes) {
        const std::string chunk = ChunkedBody(body.substr(at, u.chunkBytes));
        EXPECT_TRUE(client.Send(chunk.substr(0, chunk.size() - 5)));  // without the last chunk
        EXPECT_TRUE(PumpUntil(SocketsDrained));
      }
      EXPECT_TRUE(client.Send("0\r\n\r\n"));
    } else {
      const std::string wire =
          u.chunked ? ChunkedRequest("/spill", body, {.piece = u.chunkBytes}) : PostRequest("/spill", body);
      sender.Start([&client, wire] { EXPECT_TRUE(client.Send(wire)); });
    }
    Received r = ReceiveWithin();
    sender.JoinAll();
    EXPECT_EQ(r.absPath, "/spill");
    return r;
  }

  char home_[4096] = {};
  std::string dir_;
};

TEST_F(ReadAheadSpillTest, BodyPastTheMemoryBoundGoesToAnUnnamedFileAndReadsBackWhole) {
  struct Case {
    const char* name = "";
    Upload upload;
    ULONG readPiece = 65536;
    bool holesBehindTheReader = false;  // what was read gives its blocks back
  };
  const Case cases[] = {
      {.name = "length, small bound", .upload = {.bodyMemory = 4096, .bodyBytes = 100000}, .readPiece = 1000},
      {.name = "chunked, small bound",
       .upload = {.bodyMemory = 4096, .bodyBytes = 100000, .chunked = true, .chunkBytes = 3000},
       .readPiece = 777},
      {.name = "length, 4 MiB", .upload = {.bodyBytes = 4u << 20}, .holesBehindTheReader = true},
      {.name = "chunked, 3 MiB", .upload = {.bodyBytes = 3u << 20, .chunked = true, .chunkBytes = 100000},
       .readPiece = 10000, .holesBehindTheReader = true},
  };
  const bool canPunch = CanPunchHoles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PumpUntilConnections(0));
    Client client(port_);
    ASSERT_TRUE(PumpUntilConnections(1));
    const auto before = Descriptors();
    const auto entries = DirectoryEntries(".");
    Received r = Store(client, c.upload);
    ASSERT_EQ(r.status, NO_ERROR);

    // Stored: one new descriptor, on a file without a name.
    const auto files = NewFiles(before);
    ASSERT_EQ(files.size(), 1u) << "one spill file while the body is stored";
    const int spill = files.begin()->first;
    EXPECT_TRUE(EndsWith(files.begin()->second, " (deleted)")) << files.begin()->second;
    EXPECT_EQ(DirectoryEntries("."), entries) << "the spill file has a name in the working directory";

    ExpectBody(r, BinaryPattern(c.upload.bodyBytes), c.readPiece);
    if (c.holesBehindTheReader && canPunch) {
      struct stat st{};
      ASSERT_EQ(fstat(spill, &st), 0);
      EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size) - (1u << 20))
          << "what was already read still takes its disk space";
    }
    ASSERT_EQ(Respond(r.id, 200, "stored"), NO_ERROR);
    EXPECT_EQ(AnswerBody(client), "stored");
    EXPECT_TRUE(NewFiles(before).empty()) << "the spill file outlived its request";
  }
}

// What is not in the spill file is in memory: the file's size shows how
// much of the body the engine keeps there.
TEST_F(ReadAheadSpillTest, OneBodyKeepsNoMoreThanItsBoundInMemory) {
  struct Case {
    const char* name = "";
    Upload upload;
  };
  const Case cases[] = {
      {.name = "length", .upload = {.bodyBytes = 1u << 20}},
      {.name = "chunked, sent at once", .upload = {.bodyBytes = 1u << 20, .chunked = true, .chunkBytes = 10000}},
      // Each read brings one chunk: many small appends.
      {.name = "chunked, read chunk by chunk",
       .upload = {.bodyBytes = 1u << 20, .chunked = true, .chunkBytes = 1000, .chunkByChunk = true}},
      {.name = "chunked, small bound, read chunk by chunk",
       .upload = {.bodyMemory = 4096, .bodyBytes = 100000, .chunked = true, .chunkBytes = 1000,
                  .chunkByChunk = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PumpUntilConnections(0));
    Client client(port_);
    ASSERT_TRUE(PumpUntilConnections(1));
    const auto before = Descriptors();
    Received r = Store(client, c.upload);
    ASSERT_EQ(r.status, NO_ERROR);
    const auto files = NewFiles(before);
    ASSERT_EQ(files.size(), 1u);
    const std::uint64_t inFile = FileBytes(files);
    ASSERT_LE(inFile, c.upload.bodyBytes);
    EXPECT_LE(c.upload.bodyBytes - inFile, c.upload.bodyMemory) << "bytes of the body held in memory";
    ExpectBody(r, BinaryPattern(c.upload.bodyBytes));
    ASSERT_EQ(Respond(r.id, 200), NO_ERROR);
  }
}

TEST_F(ReadAheadTest, BodiesStoredAtOnceStayWithinTheirMemoryBound) {
  constexpr int kUploads = 100;
  constexpr std::size_t kBodyBytes = 1u << 20;
  const std::string body = BinaryPattern(kBodyBytes);
  const std::string chunked = ChunkedBody(body, {.piece = 10000});
  // Half with a length, half chunked; each sends all but its last byte, so
  // none completes. Every body's bytes are the same, sent from one copy.
  struct Upload {
    std::string head;
    std::string_view held;      // sent now
    std::string_view last;      // sent at the end
    std::uint64_t stored = 0;   // decoded bytes the engine holds meanwhile
  };
  std::vector<Upload> uploads;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kUploads; ++i) {
    const std::string path = "/up" + std::to_string(i);
    if (i % 2 == 0) {
      uploads.push_back({.head = PostHead(path, kBodyBytes), .held = std::string_view(body).substr(0, kBodyBytes - 1),
                         .last = std::string_view(body).substr(kBodyBytes - 1), .stored = kBodyBytes - 1});
    } else {
      uploads.push_back({.head = ChunkedHead(path), .held = std::string_view(chunked).substr(0, chunked.size() - 1),
                         .last = std::string_view(chunked).substr(chunked.size() - 1), .stored = kBodyBytes});
    }
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->connected());
  }
  ASSERT_TRUE(PumpUntilConnections(kUploads));
  const auto before = Descriptors();
  const std::int64_t residentBefore = ResidentBytes();

  std::vector<std::size_t> headAt(kUploads, 0), bodyAt(kUploads, 0);
  auto allSent = [&] {
    bool all = true;
    for (std::size_t k = 0; k < uploads.size(); ++k) {
      EXPECT_TRUE(SendSome(clients[k]->fd(), uploads[k].head, &headAt[k]));
      if (headAt[k] == uploads[k].head.size()) {
        EXPECT_TRUE(SendSome(clients[k]->fd(), uploads[k].held, &bodyAt[k]));
      }
      all = all && bodyAt[k] == uploads[k].held.size();
    }
    return all;
  };
  ASSERT_TRUE(PumpUntil(allSent, 60000));
  ASSERT_TRUE(PumpUntil(SocketsDrained));

  // Every byte is stored, and what is not in a file is in memory.
  const auto files = NewFiles(before);
  EXPECT_LE(files.size(), static_cast<std::size_t>(kUploads));
  std::uint64_t stored = 0;
  for (const Upload& u : uploads) stored += u.stored;
  const std::uint64_t inFiles = FileBytes(files);
  ASSERT_LE(inFiles, stored);
  // Besides the bound, a body may keep a few bytes inside its own record.
  constexpr std::uint64_t kInRecord = 64;
  EXPECT_LE(stored - inFiles, httpapi::kMaxBodiesMemoryBytes + kUploads * kInRecord)
      << "bodies held in memory past their bound";
  if (kResidentSizeIsMeaningful) {
    // The slack: the engine's connection records were made before the
    // first measure, so what is left is its read buffers (64 KiB, freed as
    // soon as each read is stored) and the allocator's rounding. Without
    // the bound the growth would be the ~100 MiB of bodies.
    constexpr std::int64_t kSlack = 8 << 20;
    const std::int64_t growth = ResidentBytes() - residentBefore;
    EXPECT_LE(growth, static_cast<std::int64_t>(httpapi::kMaxBodiesMemoryBytes) + kSlack)
        << "resident size grew by " << growth << " bytes";
  }

  for (std::size_t k = 0; k < uploads.size(); ++k) ASSERT_TRUE(clients[k]->Send(uploads[k].last));
  std::set<std::string> served;
  for (int n = 0; n < kUploads; ++n) {
    Received r = ReceiveWithin();
    ASSERT_EQ(r.status, NO_ERROR);
    EXPECT_TRUE(served.insert(r.absPath).second) << r.absPath << " handed out twice";
    ExpectBody(r, body);
    ASSERT_EQ(Respond(r.id, 200, r.absPath), NO_ERROR);
  }
  for (int i = 0; i < kUploads; ++i) {
    auto answer = clients[static_cast<std::size_t>(i)]->Read();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->body, "/up" + std::to_string(i));
  }
  EXPECT_TRUE(NewFiles(before).empty()) << "spill files outlived their requests";
}

// ---- Partial heads ----------------------------------------------------------

TEST_F(ReadAheadTest, PartialHeadsPastTheirBoundDropTheOldestAndServingGoesOn) {
  constexpr int kClients = 4000, kWave = 200;
  // Just short of the head limit and never ended: 4000 of them hold about
  // twice the bound.
  std::string head = "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: ";
  head.append(httpapi::kMaxRequestHeadBytes - 4 - head.size(), 'f');
  const std::size_t maxHeld = httpapi::kMaxPartialHeadsBytes / head.size();
  ASSERT_LT(maxHeld, static_cast<std::size_t>(kClients));
  // Both ends of every connection are in this process.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kClients + 256) GTEST_SKIP() << "needs " << 2 * kClients + 256 << " descriptors";

  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(kClients);
  std::vector<pollfd> polls;
  polls.reserve(kClients);
  auto closedClients = [&] {
    for (pollfd& p : polls) p.revents = 0;
    poll(polls.data(), polls.size(), 0);
    std::size_t closed = 0;
    for (const pollfd& p : polls) closed += p.revents != 0;
    return closed;
  };
  const std::int64_t residentBefore = ResidentBytes();
  std::int64_t residentPeak = residentBefore;
  for (int wave = 0; wave < kClients / kWave; ++wave) {
    for (int i = 0; i < kWave; ++i) {
      clients.push_back(std::make_unique<Client>(port_));
      ASSERT_TRUE(clients.back()->connected());
      ASSERT_TRUE(clients.back()->Send(head));
      polls.push_back({clients.back()->fd(), POLLIN, 0});
    }
    // Every client of this wave accepted and its head read before the next
    // wave comes, a few milliseconds later, so the waves' ages differ.
    ASSERT_TRUE(PumpUntil([&] {
      return HttpConnectionCountForTesting(queue_) + closedClients() == clients.size() && SocketsDrained();
    })) << "wave " << wave;
    residentPeak = std::max(residentPeak, ResidentBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }

  std::vector<int> dropped, alive;
  closedClients();
  for (std::size_t i = 0; i < polls.size(); ++i)
    (polls[i].revents != 0 ? dropped : alive).push_back(static_cast<int>(i));
  EXPECT_EQ(HttpConnectionCountForTesting(queue_), alive.size());
  EXPECT_LE(alive.size(), maxHeld) << "more partial heads held than the bound allows";
  ASSERT_FALSE(alive.empty());
  ASSERT_FALSE(dropped.empty());
  EXPECT_LE(dropped.back() / kWave, alive.front() / kWave) << "a newer head was dropped before an older one";
  EXPECT_EQ(alive.back(), kClients - 1) << "the newest head was dropped";
  for (int i : dropped) EXPECT_TRUE(clients[static_cast<std::size_t>(i)]->WaitClosed()) << i;
  if (kResidentSizeIsMeaningful) {
    // The slack: a few hundred bytes of connection record for each of the
    // 4000 clients, and the allocator's rounding of the heads' buffers.
    // Without the bound the heads alone would take ~64 MiB.
    constexpr std::int64_t kSlack = 8 << 20;
    const std::int64_t growth = residentPeak - residentBefore;
    EXPECT_LE(growth, static_cast<std::int64_t>(httpapi::kMaxPartialHeadsBytes) + kSlack)
        << "resident size grew by " << growth << " bytes";
  }

  Client fresh(port_);
  ASSERT_TRUE(fresh.Send(Get("/fresh")));
  ASSERT_NO_FATAL_FAILURE(Serve(ReceiveWithin(), {.path = "/fresh", .answer = "fresh"}, fresh));
}

// ---- A disk that can't take a body ------------------------------------------

class ReadAheadFullDiskTest : public ReadAheadTest {
 protected:
  static constexpr std::size_t kBodyMemory = 4096;
  void SetUp() override {
    ReadAheadTest::SetUp();
    // No file system has this much to spare: every spill is refused.
    SetTimeouts({.headerWaitMs = 60000, .idleMs = 60000, .entityBodyMs = 60000, .sendWindowMs = 60000,
                 .lingerMs = 1000, .bodyMemoryBytes = kBodyMemory, .diskMarginBytes = std::uint64_t{1} << 62});
  }
};

TEST_F(ReadAheadFullDiskTest, BodyThatWouldSpillIsRefusedWith507AndServingGoesOn) {
  struct Case {
    const char* name = "";
    std::string request = "";
    std::string body = "";   // what the caller reads; empty: refused with 507
  };
  const std::string small = Pattern(kBodyMemory - 96);
  const std::string big = Pattern(3 * kBodyMemory);
  const Case cases[] = {
      // Refused on its head alone: no body byte has been sent.
      {.name = "length past the bound", .request = PostHead("/big", big.size())},
      {.name = "length past the bound, 100-continue",
       .request = PostHead("/big", big.size(), "Expect: 100-continue\r\n")},
      {.name = "chunked growing past the bound", .request = ChunkedRequest("/grow", big, {.piece = 1000})},
      {.name = "length within the bound", .request = PostRequest("/small", small), .body = small},
      {.name = "chunked within the bound", .request = ChunkedRequest("/small", small, {.piece = 1000}),
       .body = small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    if (c.body.empty()) {
      ASSERT_TRUE(PumpUntil([&] { return client.Readable(0); }));
      auto answer = client.Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 507) << "the first answer (no 100 before it)";
      EXPECT_EQ(answer->Get("connection"), "close");
      EXPECT_TRUE(client.WaitClosed());
      ExpectNextIsAFreshClient();
    } else {
      ASSERT_NO_FATAL_FAILURE(Serve(ReceiveWithin(), {.path = "/small", .body = c.body, .answer = "kept"}, client));
    }
  }
}

// The memory of all bodies is taken by two uploads still under way: a third
// body, however small, can only go to the disk, which has no room for it.
TEST_F(ReadAheadFullDiskTest, LengthBodyThatOthersLeaveNoMemoryForIsRefusedUpFront) {
  SetTimeouts({.headerWaitMs = 60000, .idleMs = 60000, .entityBodyMs = 60000, .sendWindowMs = 60000,
               .lingerMs = 1000, .bodyMemoryBytes = kBodyMemory, .bodiesMemoryBytes = 2 * kBodyMemory,
               .diskMarginBytes = std::uint64_t{1} << 62});
  Client first(port_), second(port_);
  ASSERT_TRUE(first.Send(PostHead("/first", kBodyMemory) + Pattern(kBodyMemory - 1)));
  ASSERT_TRUE(second.Send(PostHead("/second", kBodyMemory) + Pattern(kBodyMemory - 1)));
  ASSERT_TRUE(PumpUntilConnections(2));
  ASSERT_TRUE(PumpUntil(SocketsDrained));

  Client third(port_);
  ASSERT_TRUE(third.Send(PostHead("/third", 1000, "Expect: 100-continue\r\n")));
  ASSERT_TRUE(PumpUntil([&] { return third.Readable(0); }));
  auto answer = third.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 507) << "asked for a body that can't be stored";
  if (answer->status == 100) {
    // What the engine does once the body came anyway.
    ASSERT_TRUE(third.Send(Pattern(1000)));
    ASSERT_TRUE(PumpUntil([&] { return third.Readable(0); }));
    auto late = third.Read();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->status, 507);
  }

  // The two that hold the memory still complete.
  ASSERT_TRUE(first.Send("x"));
  ASSERT_TRUE(second.Send("y"));
  std::set<std::string> served;
  for (int n = 0; n < 2; ++n) {
    Received r = ReceiveWithin();
    ASSERT_EQ(r.status, NO_ERROR);
    served.insert(r.absPath);
    ExpectBody(r, Pattern(kBodyMemory - 1) + (r.absPath == "/first" ? "x" : "y"));
    ASSERT_EQ(Respond(r.id, 200), NO_ERROR);
  }
  EXPECT_EQ(served, (std::set<std::string>{"/first", "/second"}));
}

// A file system of its own, small enough to fill: the engine's check of the
// room left passes, then the disk fills before the body is all written.
class ReadAheadNoSpaceTest : public ReadAheadTest {
 protected:
  void SetUp() override {
    // The mount lives in a namespace of this process alone, so nothing of
    // it outlasts the process, whatever happens to the test. That needs
    // the process to have no other thread yet, and the right to mount.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    char dir[] = "/tmp/readahead-full-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    if (mount("tmpfs", dir, "tmpfs", 0, "size=16m") != 0) {
      rmdir(dir);
      dir_.clear();
      GTEST_SKIP() << "can't mount a small file system: " << std::strerror(errno);
    }
    ASSERT_EQ(chdir(dir), 0);
    ReadAheadTest::SetUp();
    // A margin of one byte: only the disk's real end refuses a body.
    SetTimeouts({.headerWaitMs = 60000, .idleMs = 60000, .entityBodyMs = 60000, .sendWindowMs = 60000,
                 .lingerMs = 1000, .bodyMemoryBytes = 4096, .diskMarginBytes = 1});
  }
  void TearDown() override {
    if (dir_.empty()) return;
    ReadAheadTest::TearDown();
    EXPECT_EQ(chdir(home_), 0);
    // Detached even while a descriptor of the engine still holds a file in it.
    EXPECT_EQ(umount2(dir_.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(rmdir(dir_.c_str()), 0);
  }

  // Takes every free byte of the small file system until closed.
  static int FillTheDisk() {
    const int fd = open(".", O_TMPFILE | O_RDWR, 0600);
    const std::string block(64 * 1024, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    return fd;
  }

  char home_[4096] = {};
  std::string dir_;
};

TEST_F(ReadAheadNoSpaceTest, WriteThatFindsTheDiskFullIsAnswered507AndServingGoesOn) {
  struct Case {
    const char* name = "";
    std::string head = "";
    std::string first = "";   // spills: the room check passes
    std::string rest = "";    // meets the full disk
    std::string whole = "";   // a request that spills too, sent once there is room again
    std::string wholeBody = "";
  };
  const std::string block = Pattern(100000);
  const std::string chunk = ChunkedBody(block).substr(0, block.size() + 9);  // one chunk, no end
  const std::string later = BinaryPattern(300000);
  const Case cases[] = {
      {.name = "length", .head = PostHead("/full", 4u << 20), .first = block, .rest = block,
       .whole = PostRequest("/later", later), .wholeBody = later},
      {.name = "chunked", .head = ChunkedHead("/full"), .first = chunk, .rest = chunk,
       .whole = ChunkedRequest("/later", later, {.piece = 50000}), .wholeBody = later},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PumpUntilConnections(0));
    const auto before = Descriptors();
    Client client(port_);
    ASSERT_TRUE(client.Send(c.head + c.first));
    ASSERT_TRUE(PumpUntil([&] { return SocketsDrained() && !NewFiles(before).empty(); }));
    const int filler = FillTheDisk();
    ASSERT_GE(filler, 0);
    Threads sender;
    sender.Start([&] { client.Send(c.rest); });
    const bool answered = PumpUntil([&] { return client.Readable(0); });
    close(filler);
    ASSERT_TRUE(answered);
    auto answer = client.Read();
    sender.JoinAll();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 507);
    EXPECT_EQ(answer->Get("connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
    ExpectNextIsAFreshClient();

    // With room again, a body that spills is stored and delivered.
    Client again(port_);
    Threads resend;
    resend.Start([&] { EXPECT_TRUE(again.Send(c.whole)); });
    Received r = ReceiveWithin();
    resend.JoinAll();
    ASSERT_NO_FATAL_FAILURE(Serve(r, {.path = "/later", .body = c.wholeBody, .answer = "stored"}, again));
  }
}

// Room checks near the margin. A free space of `room` bytes is left on the
// small file system (the margin is one byte), held until the test ends.
class ReadAheadTightDiskTest : public ReadAheadNoSpaceTest {
 protected:
  void LeaveFree(std::uint64_t room) {
    struct statvfs fs {};
    ASSERT_EQ(statvfs(".", &fs), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    ASSERT_GT(free, room);
    filler_ = open(".", O_TMPFILE | O_RDWR, 0600);
    ASSERT_GE(filler_, 0);
    ASSERT_EQ(fallocate(filler_, 0, 0, static_cast<off_t>(free - room)), 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (filler_ >= 0) close(filler_);
    ReadAheadNoSpaceTest::TearDown();
  }
  int filler_ = -1;
};

// A body that fits: its spill checked for what it needs, not for a growing
// body's step of several MiB, however its bytes come.
TEST_F(ReadAheadTightDiskTest, ABodyThatFitsIsStoredThoughLessThanAStepIsFree) {
  LeaveFree(2u << 20);
  const std::string body = BinaryPattern(100000);
  struct Case {
    const char* name = "";
    std::string head = "";   // sent first, alone when the client waits for 100
    std::string rest = "";
    bool waits = false;
  } cases[] = {
      // Head and body in one send: the body's spill comes in its last piece.
      {.name = "length, all at once", .head = PostRequest("/once", body)},
      {.name = "length, after 100-continue", .head = PostHead("/once", body.size(), "Expect: 100-continue\r\n"),
       .rest = body, .waits = true},
      {.name = "chunked", .head = ChunkedRequest("/once", body, {.piece = 7000})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.head));
    if (c.waits) {
      ASSERT_TRUE(PumpUntil([&] { return client.Readable(0); }));
      auto word = client.Read();
      ASSERT_TRUE(word.has_value());
      ASSERT_EQ(word->status, 100);
      ASSERT_TRUE(client.Send(c.rest));
    }
    ASSERT_NO_FATAL_FAILURE(Serve(ReceiveWithin(), {.body = body, .answer = "stored"}, client));
  }
}

// Two bodies that each fit what is free, but not together: the second is
// refused up front, before its client sends it, and the first completes.
TEST_F(ReadAheadTightDiskTest, BodiesComingTogetherCantShareTheSameRoom) {
  LeaveFree(10u << 20);
  const std::string first = BinaryPattern(6u << 20);
  Client one(port_);
  ASSERT_TRUE(one.Send(PostHead("/first", first.size()) + first.substr(0, 1u << 20)));
  ASSERT_TRUE(PumpUntil(SocketsDrained));

  // What a client that asks to send the same body again is told first.
  const auto firstWord = [&](Client& client, const char* path) {
    if (!client.Send(PostHead(path, 6u << 20, "Expect: 100-continue\r\n")) ||
        !PumpUntil([&] { return client.Readable(0); }))
      return 0;
    auto answer = client.Read();
    return answer.has_value() ? answer->status : 0;
  };
  Client two(port_);
  EXPECT_EQ(firstWord(two, "/second"), 507) << "the first body was promised that room";

  Threads sender;
  sender.Start([&] { EXPECT_TRUE(one.Send(first.substr(1u << 20))); });
  Received r = ReceiveWithin();
  sender.JoinAll();
  ASSERT_EQ(r.status, NO_ERROR);
  EXPECT_EQ(r.absPath, "/first");
  ExpectBody(r, first);
  ASSERT_EQ(Respond(r.id, 200, "first"), NO_ERROR);
  EXPECT_EQ(AnswerBody(one), "first");
  httpapi::Queue* engine = nullptr;
  ASSERT_EQ(httpapi::LookupQueue(queue_, &engine), NO_ERROR);
  EXPECT_EQ(engine->budgets.bodyDiskPromised, 0u) << "no room stays promised to a body that is done";

  // Its room is free again: the same body is taken now.
  Client three(port_);
  EXPECT_EQ(firstWord(three, "/third"), 100);
}

// Bodies that come in at once near a full disk, each of which would fit
// alone but not all together: they are admitted in the order their heads
// completed, so the oldest are stored whole and echoed, chunked or with a
// length, and the newest are refused with 507, over HTTP/1.1 and HTTP/2
// alike. The room left fits one or two of them; what is stored stays
// unread until every refusal is in, so the outcome can't depend on how
// fast the bodies are read back. Stored requests are served in the order
// they became ready.
class ReadAheadOrderTest : public ReadAheadTightDiskTest {
 protected:
  struct Upload {
    bool known;   // with a length; else chunked, or HTTP/2 without one
    std::size_t size;
    int want;     // 200: stored and echoed; 507: refused
  };

  void Refill(std::uint64_t room) {
    ASSERT_TRUE(PumpUntilConnections(0));
    if (filler_ >= 0) close(filler_);
    filler_ = -1;
    ASSERT_NO_FATAL_FAILURE(LeaveFree(room));
  }

  // No body is still counted once all are stored, echoed or refused.
  void ExpectBudgetsSettled() {
    ASSERT_TRUE(PumpUntilConnections(0));
    httpapi::Queue* engine = nullptr;
    ASSERT_EQ(httpapi::LookupQueue(queue_, &engine), NO_ERROR);
    EXPECT_EQ(engine->budgets.bodyDiskPromised, 0u);
    EXPECT_EQ(engine->budgets.bodyMemory, 0u);
    EXPECT_EQ(engine->budgets.bodiesComing.oldest, nullptr);
    EXPECT_EQ(engine->budgets.bodiesRefused.oldest, nullptr);
  }

  static std::string PathOf(std::size_t i) { return "/up" + std::to_string(i); }
  static std::size_t Stored(const std::vector<Upload>& uploads) {
    return static_cast<std::size_t>(
        std::count_if(uploads.begin(), uploads.end(), [](const Upload& u) { return u.want == 200; }));
  }
  // The upload a delivered request is, if it is one to be stored.
  static std::size_t IndexOf(const Received& r, const std::vector<Upload>& uploads) {
    for (std::size_t i = 0; i < uploads.size(); ++i)
      if (r.absPath == PathOf(i) && uploads[i].want == 200) return i;
    return uploads.size();
  }

  void OverHttp1(const std::vector<Upload>& uploads, const std::vector<std::string>& bodies) {
    constexpr std::size_t kFirst = 65536;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::string> rests;
    // One head at a time, each with a first piece of its body, each parsed
    // before the next is sent: the heads complete in this order.
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      clients.push_back(std::make_unique<Client>(port_));
      const std::string& body = bodies[i];
      std::string wire = uploads[i].known ? PostRequest(PathOf(i), body)
                                          : ChunkedRequest(PathOf(i), body, {.piece = kFirst});
      const std::size_t head = wire.find("\r\n\r\n") + 4;
      ASSERT_TRUE(clients[i]->Send(wire.substr(0, head + kFirst)));
      ASSERT_TRUE(PumpUntil(SocketsDrained));
      rests.push_back(wire.substr(head + kFirst));
    }
    // The rest of every body a piece of each in turn, as from clients
    // sending at once, each piece taken in before the next goes; a client
    // answered before all of it went sends no more.
    std::vector<std::size_t> sent(uploads.size(), 0);
    std::vector<bool> closed(uploads.size(), false);
    for (bool more = true; more;) {
      more = false;
      for (std::size_t i = 0; i < uploads.size(); ++i) {
        if (closed[i] || sent[i] == rests[i].size()) continue;
        // Answered before its body is all sent: refused, and nothing more goes.
        if (clients[i]->Readable(0)) {
          closed[i] = true;
          continue;
        }
        const std::size_t n = std::min(kFirst, rests[i].size() - sent[i]);
        closed[i] = !clients[i]->Send(std::string_view(rests[i]).substr(sent[i], n));
        sent[i] += n;
        more = true;
      }
      ASSERT_TRUE(PumpUntil([&] {
        std::set<int> answered;
        for (const auto& client : clients)
          if (client->Readable(0)) answered.insert(client->fd());
        return SocketsDrainedBut(answered);
      }));
    }
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      if (uploads[i].want != 507) continue;
      SCOPED_TRACE(PathOf(i));
      ASSERT_TRUE(PumpUntil([&] { return clients[i]->Readable(0); }));
      auto answer = clients[i]->Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 507);
      EXPECT_EQ(answer->Get("connection"), "close");
      EXPECT_TRUE(clients[i]->WaitClosed());
    }
    // The stored ones, in the order they became ready.
    for (std::size_t n = 0; n < Stored(uploads); ++n) {
      const Received r = ReceiveWithin();
      const std::size_t i = IndexOf(r, uploads);
      ASSERT_LT(i, uploads.size()) << r.absPath << " was not to be stored";
      ASSERT_NO_FATAL_FAILURE(Serve(r, {.path = PathOf(i), .body = bodies[i], .answer = "stored"}, *clients[i]));
    }
  }

  void OverHttp2(const std::vector<Upload>& uploads, const std::vector<std::string>& bodies) {
    Client wire(port_);
    H2Client h2(wire, [this] { PumpHttpQueueForTesting(queue_, 1); });
    httpapi::Queue* engine = nullptr;
    ASSERT_EQ(httpapi::LookupQueue(queue_, &engine), NO_ERROR);
    // The streams' heads go in this order, each with a first piece of its
    // body, on one connection; the rest of every body follows at once.
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      H2Request request{.method = "POST", .path = PathOf(i), .authority = "127.0.0.1:" + std::to_string(port_),
                        .hasBody = true, .body = bodies[i], .release = 65536};
      if (uploads[i].known) request.headers.push_back({"content-length", std::to_string(bodies[i].size())});
      ids.push_back(h2.Submit(request));
      ASSERT_GT(ids.back(), 0);
      ASSERT_TRUE(h2.PumpUntil([&] { return SocketsDrained(); }));
    }
    for (std::int32_t id : ids) h2.Release(id);
    const std::size_t stored = Stored(uploads);
    ASSERT_TRUE(h2.PumpUntil([&] {
      for (std::size_t i = 0; i < uploads.size(); ++i)
        if (uploads[i].want == 507 && h2.Stream(ids[i]).status == 0 && !h2.Stream(ids[i]).closed) return false;
      return engine->requests.ready.size() == stored;
    }));
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      if (uploads[i].want != 507) continue;
      SCOPED_TRACE(PathOf(i));
      EXPECT_EQ(h2.Stream(ids[i]).status, 507);
    }
    for (std::size_t n = 0; n < stored; ++n) {
      const Received r = Receive();
      const std::size_t i = IndexOf(r, uploads);
      ASSERT_LT(i, uploads.size()) << r.absPath << " was not to be stored";
      ASSERT_NO_FATAL_FAILURE(
          Serve(r, {.path = PathOf(i), .body = bodies[i], .answer = "stored"}, h2.AnswerOf(ids[i])));
    }
  }
};

TEST_F(ReadAheadOrderTest, BodiesComingAtOnceAreStoredInTheOrderTheirHeadsCame) {
  constexpr std::size_t kMiB = 1u << 20;
  constexpr std::size_t kFour = 4 * kMiB;
  constexpr std::size_t kHalf = kMiB * 5 / 2;
  struct Case {
    const char* name;
    bool h2;
    std::vector<Upload> uploads;  // in the order their heads come
  };
  const Case cases[] = {
      {.name = "HTTP/1.1, four chunked, room for one", .h2 = false,
       .uploads = {{false, kFour, 200}, {false, kFour, 507}, {false, kFour, 507}, {false, kFour, 507}}},
      {.name = "HTTP/1.1, four chunked, room for two", .h2 = false,
       .uploads = {{false, kHalf, 200}, {false, kHalf, 200}, {false, kHalf, 507}, {false, kHalf, 507}}},
      {.name = "HTTP/1.1, a length before chunked ones", .h2 = false,
       .uploads = {{true, kFour, 200}, {false, kFour, 507}, {false, kFour, 507}}},
      {.name = "HTTP/1.1, a chunked one before a length", .h2 = false,
       .uploads = {{false, kFour, 200}, {true, kFour, 507}}},
      {.name = "HTTP/2, four without a length, room for one", .h2 = true,
       .uploads = {{false, kFour, 200}, {false, kFour, 507}, {false, kFour, 507}, {false, kFour, 507}}},
      {.name = "HTTP/2, four without a length, room for two", .h2 = true,
       .uploads = {{false, kHalf, 200}, {false, kHalf, 200}, {false, kHalf, 507}, {false, kHalf, 507}}},
      {.name = "HTTP/2, a length before ones without", .h2 = true,
       .uploads = {{true, kFour, 200}, {false, kFour, 507}, {false, kFour, 507}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Refill(6 * kMiB));
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < c.uploads.size(); ++i)
      bodies.push_back(Pattern(c.uploads[i].size, i + 1));
    if (c.h2) {
      ASSERT_NO_FATAL_FAILURE(OverHttp2(c.uploads, bodies));
    } else {
      ASSERT_NO_FATAL_FAILURE(OverHttp1(c.uploads, bodies));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectBudgetsSettled());
  }
}

// A body that gives way to an older one is refused there and then, though
// its client sends nothing more: the client is not left waiting for an
// answer until it sends again or goes silent too long. Over HTTP/1.1, and
// over HTTP/2 on the older body's own connection or on another.
TEST_F(ReadAheadOrderTest, ABodyThatGivesWayIsAnsweredAtOnceThoughItsClientIsSilent) {
  constexpr std::size_t kMiB = 1u << 20;
  const std::string older = Pattern(5 * kMiB, 1);
  const std::string newer = Pattern(4 * kMiB, 2);
  constexpr std::size_t kNewerSends = 2 * kMiB;  // then it waits
  enum class Wire { Http1, Http2Shared, Http2Apart };
  for (const Wire how : {Wire::Http1, Wire::Http2Shared, Wire::Http2Apart}) {
    SCOPED_TRACE(static_cast<int>(how));
    ASSERT_NO_FATAL_FAILURE(Refill(6 * kMiB));
    if (how == Wire::Http1) {
      Client first(port_), second(port_);
      ASSERT_TRUE(first.Send(ChunkedHead("/older") + ChunkedBody(older.substr(0, 65536))
                                                         .substr(0, 65536 + 9)));
      ASSERT_TRUE(PumpUntil(SocketsDrained));
      const std::string part = ChunkedBody(newer.substr(0, kNewerSends), {.piece = 65536});
      ASSERT_TRUE(second.Send(ChunkedHead("/newer") + part.substr(0, part.size() - 5)));  // no last chunk
      ASSERT_TRUE(PumpUntil(SocketsDrained));
      Threads sender;
      sender.Start([&] { EXPECT_TRUE(first.Send(ChunkedBody(older.substr(65536), {.piece = 65536}))); });
      ASSERT_TRUE(PumpUntil([&] { return second.Readable(0); }));
      auto answer = second.Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 507);
      EXPECT_TRUE(second.WaitClosed());
      ASSERT_NO_FATAL_FAILURE(Serve(ReceiveWithin(), {.path = "/older", .body = older, .answer = "stored"}, first));
      sender.JoinAll();
    } else {
      httpapi::Queue* engine = nullptr;
      ASSERT_EQ(httpapi::LookupQueue(queue_, &engine), NO_ERROR);
      const auto pump = [this] { PumpHttpQueueForTesting(queue_, 1); };
      const std::string authority = "127.0.0.1:" + std::to_string(port_);
      Client firstWire(port_);
      H2Client first(firstWire, pump);
      std::unique_ptr<Client> secondWire;
      std::unique_ptr<H2Client> own;
      // Both clients take what came for them: only then are the sockets drained.
      const auto drained = [&] {
        first.Exchange();
        if (own) own->Exchange();
        return SocketsDrained();
      };
      const std::int32_t a = first.Submit(
          {.method = "POST", .path = "/older", .authority = authority, .hasBody = true, .body = older, .release = 65536});
      ASSERT_GT(a, 0);
      ASSERT_TRUE(first.PumpUntil(drained));
      if (how == Wire::Http2Apart) {
        secondWire = std::make_unique<Client>(port_);
        own = std::make_unique<H2Client>(*secondWire, pump);
      }
      H2Client& second = own ? *own : first;
      const std::int32_t b = second.Submit({.method = "POST", .path = "/newer", .authority = authority,
                                            .hasBody = true, .body = newer, .release = kNewerSends});
      ASSERT_GT(b, 0);
      ASSERT_TRUE(second.PumpUntil(drained));
      first.Release(a);
      ASSERT_TRUE(first.PumpUntil([&] { return httpapi::NextReady(engine->requests) != nullptr; }));
      ASSERT_TRUE(second.PumpUntil([&] { return second.Stream(b).status != 0 || second.Stream(b).closed; }));
      EXPECT_EQ(second.Stream(b).status, 507);
      ASSERT_NO_FATAL_FAILURE(
          Serve(Receive(), {.path = "/older", .body = older, .answer = "stored"}, first.AnswerOf(a)));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectBudgetsSettled());
  }
}

// ---- 100-continue -----------------------------------------------------------

struct ContinueCase {
  const char* name = "";
  std::string head = "";
  std::string body = "";     // as sent after the 100
  std::string decoded = "";  // as the caller reads it
};

std::vector<ContinueCase> ContinueCases() {
  const std::string body = Pattern(5000);
  return {
      {.name = "length", .head = PostHead("/wait", body.size(), "Expect: 100-continue\r\n"), .body = body,
       .decoded = body},
      {.name = "chunked", .head = ChunkedHead("/wait", "Expect: 100-continue\r\n"),
       .body = ChunkedBody(body, {.piece = 1200}), .decoded = body},
  };
}

TEST_F(ReadAheadTest, ContinueGoesOutBeforeTheCallerSeesTheRequest) {
  for (const ContinueCase& c : ContinueCases()) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.head));
    // No Receive at all: the engine's own turns answer the head.
    ASSERT_TRUE(PumpUntil([&] { return client.Readable(0); }));
    auto interim = client.Read();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
    // Still not ready: a later client comes first.
    ExpectNextIsAFreshClient();
    ASSERT_TRUE(client.Send(c.body));
    ASSERT_NO_FATAL_FAILURE(Serve(ReceiveWithin(), {.path = "/wait", .body = c.decoded, .answer = "done"}, client));
  }
}

TEST_F(ReadAheadTest, ContinueGoesOutWhileTheCallerServesAnotherRequest) {
  for (const ContinueCase& c : ContinueCases()) {
    SCOPED_TRACE(c.name);
    Signal gotContinue, otherAnswered;
    std::string interim;
    Threads threads;
    // Sends its body only after its 100 and after the other client's answer,
    // so the caller's first Receive can only return the other request.
    threads.Start([&] {
      Client client(port_);
      ASSERT_TRUE(client.Send(c.head));
      auto first = client.Read();
      if (first) interim = first->head;
      gotContinue.Set();
      if (!first || !otherAnswered.WaitFor(kWaitMs)) return;
      ASSERT_TRUE(client.Send(c.body));
      auto answer = client.Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body, "done");
    });
    threads.Start([&] {
      if (!gotContinue.WaitFor(kWaitMs)) return;
      Client other(port_);
      ASSERT_TRUE(other.Send(Get("/other")));
      auto answer = other.Read();
      otherAnswered.Set();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body, "other");
    });
    Received first = ReceiveWithin();
    ASSERT_EQ(first.status, NO_ERROR);
    EXPECT_EQ(first.absPath, "/other");
    ASSERT_EQ(Respond(first.id, 200, "other"), NO_ERROR);
    Received r = ReceiveWithin();
    ASSERT_EQ(r.status, NO_ERROR);
    EXPECT_EQ(r.absPath, "/wait");
    ExpectBody(r, c.decoded);
    ASSERT_EQ(Respond(r.id, 200, "done"), NO_ERROR);
    threads.JoinAll();
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  }
}

// The answer to a GET is held back while the next head is already in; the
// 100 that head asks for must not overtake it.
TEST_F(ReadAheadTest, ContinueBehindAHeldAnswerComesAfterIt) {
  const std::string body = Pattern(3000);
  Client client(port_);
  std::vector<Response> answers;
  Signal sendBody;
  Threads reader;
  reader.Start([&] {
    for (int n = 0; n < 3; ++n) {
      auto answer = client.Read();
      if (!answer) return;
      answers.push_back(*answer);
      if (answer->status == 100) sendBody.Set();
    }
  });
  ASSERT_TRUE(client.Send(Get("/first") + PostHead("/wait", body.size(), "Expect: 100-continue\r\n")));
  Received first = ReceiveWithin();
  ASSERT_EQ(first.status, NO_ERROR);
  EXPECT_EQ(first.absPath, "/first");
  ASSERT_EQ(Respond(first.id, 200, "first"), NO_ERROR);
  // The body goes once the 100 is read, which needs the engine's turns.
  Threads sender;
  sender.Start([&] {
    if (sendBody.WaitFor(kWaitMs)) {
      EXPECT_TRUE(client.Send(body));
    }
  });
  Received r = ReceiveWithin();
  sender.JoinAll();
  ASSERT_EQ(r.status, NO_ERROR);
  EXPECT_EQ(r.absPath, "/wait");
  ExpectBody(r, body);
  ASSERT_EQ(Respond(r.id, 200, "done"), NO_ERROR);
  reader.JoinAll();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].body, "first");
  EXPECT_EQ(answers[1].status, 100);
  EXPECT_EQ(answers[2].body, "done");
}

// ---- Pipelining behind a body -----------------------------------------------

TEST_F(ReadAheadTest, PipelinedRequestsBehindABodyKeepTheirOrder) {
  struct Step {
    std::string path;
    std::string body;  // decoded; empty for a GET
  };
  struct Case {
    const char* name = "";
    std::size_t postBytes = 0;
    std::size_t piece = 0;     // bytes per send; 0: all in one send
    bool readBodies = true;    // false: bodies answered unread, then dropped
  };
  const Case cases[] = {
      {.name = "one send", .postBytes = 3000},
      {.name = "byte by byte", .postBytes = 300, .piece = 1},
      {.name = "a spilled body first", .postBytes = 300 * 1024},
      {.name = "bodies left unread", .postBytes = 300 * 1024, .readBodies = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Step steps[] = {
        {.path = "/post", .body = BinaryPattern(c.postBytes)},
        {.path = "/get1", .body = ""},
        {.path = "/chunked", .body = Pattern(c.postBytes / 2 + 7)},
        {.path = "/get2", .body = ""},
    };
    const std::string wire = PostRequest(steps[0].path, steps[0].body) + Get(steps[1].path) +
                             ChunkedRequest(steps[2].path, steps[2].body, {.piece = 70, .extension = ";x=1"}) +
                             Get(steps[3].path);
    Client client(port_);
    NoDelay(client);
    Threads sender;
    sender.Start([&] {
      if (c.piece == 0) {
        EXPECT_TRUE(client.Send(wire));
        return;
      }
      for (std::size_t at = 0; at < wire.size(); at += c.piece) {
        if (!client.Send(std::string_view(wire).substr(at, c.piece))) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    // Answered in turn; the client reads afterwards, as held-back answers
    // go out with the next one.
    for (const Step& s : steps) {
      Received r = ReceiveWithin();
      ASSERT_EQ(r.status, NO_ERROR);
      EXPECT_EQ(r.absPath, s.path);
      if (c.readBodies && !s.body.empty()) {
        ExpectBody(r, s.body, 4096);
      } else if (s.body.empty()) {
        EXPECT_EQ(r.flags, 0u);
      }
      ASSERT_EQ(Respond(r.id, 200, s.path + ":" + std::to_string(s.body.size())), NO_ERROR);
    }
    sender.JoinAll();
    for (const Step& s : steps) {
      auto answer = client.Read();
      ASSERT_TRUE(answer.has_value()) << s.path;
      EXPECT_EQ(answer->body, s.path + ":" + std::to_string(s.body.size()));
    }
    // Still keep-alive after all of them.
    ASSERT_TRUE(client.Send(Get("/after")));
    ASSERT_NO_FATAL_FAILURE(Serve(ReceiveWithin(), {.path = "/after", .answer = "after"}, client));
  }
}

// ---- The engine's own refusals and drops ------------------------------------

TEST_F(ReadAheadTest, MalformedChunkedBodyIsAnswered400AndNeverDelivered) {
  struct Case {
    const char* name = "";
    std::string body = "";  // after the chunked head
  };
  const Case cases[] = {
      {.name = "size not hex", .body = "zz\r\nhello\r\n0\r\n\r\n"},
      {.name = "data not ended by CRLF", .body = "5\r\nhelloXX\r\n0\r\n\r\n"},
      {.name = "bad extension", .body = "5;bad[=x\r\nhello\r\n0\r\n\r\n"},
      {.name = "size line ended by a bare LF", .body = "5\nhello\r\n0\r\n\r\n"},
      {.name = "size of 2^64", .body = "10000000000000000\r\nhello\r\n0\r\n\r\n"},
      // Its first chunk was already spilled to a file when the bad one came.
      {.name = "after a spilled chunk", .body = ChunkedBody(Pattern(300 * 1024)).substr(0, 300 * 1024 + 9) +
                                                "q\r\nhello\r\n0\r\n\r\n"},
  };
  {
    Client warm(port_);
    ASSERT_TRUE(warm.Send(Get("/warm")));
    Received r = ReceiveWithin();
    ASSERT_EQ(Respond(r.id, 200), NO_ERROR);
  }
  ASSERT_TRUE(PumpUntilConnections(0));
  const auto before = Descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client client(port_);
      const std::string wire = ChunkedHead("/bad") + c.body;
      Threads sender;
      sender.Start([&] { client.Send(wire); });
      ASSERT_TRUE(PumpUntil([&] { return client.Readable(0); }));
      auto answer = client.Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 400);
      EXPECT_EQ(answer->Get("connection"), "close");
      sender.JoinAll();
      EXPECT_TRUE(client.WaitClosed());
      ExpectNextIsAFreshClient();
    }
    ASSERT_TRUE(PumpUntilConnections(0));
    EXPECT_EQ(Descriptors().size(), before.size()) << "a descriptor outlived the refused request";
  }
}

TEST_F(ReadAheadTest, ClientThatLeavesMidBodyIsDroppedWithNothingDelivered) {
  enum class Leave { Reset, ShutWrite };
  struct Case {
    const char* name = "";
    std::string head = "";   // asks for 100-continue: its answer shows the body is being read
    std::string sent = "";   // of the body, then the client leaves
    Leave leave = Leave::Reset;
    bool spills = false;     // what was sent is past the memory bound: a file is open
  };
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string spilled = ChunkedBody(Pattern(300 * 1024));
  const Case cases[] = {
      {.name = "length, reset", .head = PostHead("/gone", 100000, expect), .sent = Pattern(5000)},
      {.name = "length, write side shut", .head = PostHead("/gone", 100000, expect), .sent = Pattern(5000),
       .leave = Leave::ShutWrite},
      {.name = "chunked, reset", .head = ChunkedHead("/gone", expect), .sent = "1388\r\n" + Pattern(3000)},
      {.name = "chunked, write side shut", .head = ChunkedHead("/gone", expect),
       .sent = "1388\r\n" + Pattern(3000), .leave = Leave::ShutWrite},
      {.name = "length spilled, reset", .head = PostHead("/gone", 1u << 20, expect),
       .sent = Pattern(300 * 1024), .spills = true},
      {.name = "chunked spilled, write side shut", .head = ChunkedHead("/gone", expect),
       .sent = spilled.substr(0, spilled.size() - 10), .leave = Leave::ShutWrite, .spills = true},
  };
  {
    Client warm(port_);
    ASSERT_TRUE(warm.Send(Get("/warm")));
    Received r = ReceiveWithin();
    ASSERT_EQ(Respond(r.id, 200), NO_ERROR);
  }
  ASSERT_TRUE(PumpUntilConnections(0));
  const auto before = Descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client client(port_);
      ASSERT_TRUE(client.Send(c.head));
      ASSERT_TRUE(PumpUntil([&] { return client.Readable(0); }));
      auto interim = client.Read();
      ASSERT_TRUE(interim.has_value());
      ASSERT_EQ(interim->status, 100);
      Threads sender;
      sender.Start([&] { EXPECT_TRUE(client.Send(c.sent)); });
      ASSERT_TRUE(PumpUntil([&] { return SocketsDrained() && (!c.spills || !NewFiles(before).empty()); }));
      sender.JoinAll();
      if (c.spills) {
        EXPECT_EQ(NewFiles(before).size(), 1u);
      }
      if (c.leave == Leave::Reset) {
        client.Reset();
        ASSERT_TRUE(PumpUntilConnections(0));
      } else {
        client.ShutdownWrite();
        ASSERT_TRUE(PumpUntilConnections(0));
        EXPECT_TRUE(client.WaitClosed()) << "closed with nothing sent";
      }
    }
    ExpectNextIsAFreshClient();
    ASSERT_TRUE(PumpUntilConnections(0));
    EXPECT_EQ(Descriptors().size(), before.size()) << "a descriptor outlived the dropped connection";
  }
}

class ReadAheadRateTest : public ReadAheadTest {
 protected:
  void SetUp() override {
    ReadAheadTest::SetUp();
    // Over each 500 ms window a body must bring 5 bytes, unless it brings
    // none at all; a second of silence ends it.
    SetTimeouts({.headerWaitMs = 60000, .idleMs = 60000, .entityBodyMs = 1000, .sendWindowMs = 500,
                 .lingerMs = 1000, .minBytesPerSecond = 10});
  }
};

TEST_F(ReadAheadRateTest, SilentOrTooSlowBodyIsDroppedAndASlowSteadyOneIsNot) {
  struct Case {
    const char* name = "";
    std::string head = "";
    std::string body = "";        // as sent, in pieces
    std::size_t pieceBytes = 0;
    std::size_t pieces = 0;       // sent before the client stops
    int pauseMs = 0;              // between pieces
    std::string delivered = "";   // the body the caller reads; empty: dropped
  };
  const std::string steady = Pattern(4000);
  const Case cases[] = {
      {.name = "silent after a few bytes", .head = PostHead("/silent", 1000), .body = Pattern(1000),
       .pieceBytes = 10, .pieces = 1},
      // About 1000 bytes a second, for 4 s: four times the silence allowed.
      {.name = "slow but above the floor", .head = PostHead("/steady", steady.size()), .body = steady,
       .pieceBytes = 50, .pieces = 80, .pauseMs = 50, .delivered = steady},
      {.name = "chunked, slow but above the floor", .head = ChunkedHead("/steady"),
       .body = ChunkedBody(steady, {.piece = 100}), .pieceBytes = 52, .pieces = 1000, .pauseMs = 50,
       .delivered = steady},
      // 5 bytes a second: never silent for long, always under the floor.
      {.name = "dripping below the floor", .head = PostHead("/drip", 1000), .body = Pattern(1000),
       .pieceBytes = 1, .pieces = 1000, .pauseMs = 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PumpUntilConnections(0));
    Client client(port_);
    NoDelay(client);
    ASSERT_TRUE(client.Send(c.head));
    std::atomic<bool> stop{false};
    Threads sender(&stop);
    sender.Start([&] {
      for (std::size_t i = 0; i < c.pieces && !stop; ++i) {
        const std::size_t at = i * c.pieceBytes;
        if (at >= c.body.size()) return;
        if (!client.Send(std::string_view(c.body).substr(at, c.pieceBytes))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      }
    });
    if (!c.delivered.empty()) {
      Received r = ReceiveWithin();
      stop = true;
      sender.JoinAll();
      ASSERT_NO_FATAL_FAILURE(Serve(r, {.body = c.delivered, .answer = "whole"}, client));
      continue;
    }
    ASSERT_TRUE(PumpUntilConnections(1));
    ASSERT_TRUE(PumpUntilConnections(0)) << "the body was not given up";
    stop = true;
    sender.JoinAll();
    EXPECT_TRUE(client.WaitClosed()) << "closed with nothing sent";
    ExpectNextIsAFreshClient();
  }
}

}  // namespace
}  // namespace enginetest
