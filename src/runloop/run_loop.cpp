#include "runloop/run_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/context/fiber.hpp>

#include "util/log.h"

// Sanitizers are told of every switch between a loop's thread stack and a fiber's.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define QUIVRA_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define QUIVRA_FIBER_TSAN 1
#endif

namespace quivra::runloop {

namespace bctx = boost::context;
using Clock = std::chrono::steady_clock;

namespace {

size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Fiber stacks: mapped with a guard page below, kept for reuse up to a bound per size (mapping and
// unmapping several megabytes costs more than a short script).
class StackPool {
 public:
  static StackPool& Instance() {
    static auto* pool = new StackPool;  // lives as long as the process, as the loops do
    return *pool;
  }
  bctx::stack_context Allocate(size_t size) {
    {
      std::lock_guard lock(mu_);
      auto& kept = free_[size];
      if (!kept.empty()) {
        void* base = kept.back();
        kept.pop_back();
        return contextOf(base, size);
      }
    }
    void* base = mmap(nullptr, size + pageSize(), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (mprotect(base, pageSize(), PROT_NONE) != 0) {
      munmap(base, size + pageSize());
      throw std::bad_alloc();
    }
    return contextOf(base, size);
  }
  void Release(const bctx::stack_context& sc) {
    void* base = static_cast<char*>(sc.sp) - sc.size - pageSize();
    {
      std::lock_guard lock(mu_);
      auto& kept = free_[sc.size];
      if (kept.size() < kKeepPerSize) {
        kept.push_back(base);
        return;
      }
    }
    munmap(base, sc.size + pageSize());
  }

 private:
  static constexpr size_t kKeepPerSize = 128;
  static bctx::stack_context contextOf(void* base, size_t size) {
    bctx::stack_context sc;
    sc.size = size;
    sc.sp = static_cast<char*>(base) + pageSize() + size;  // stacks grow down from here
    return sc;
  }
  std::mutex mu_;  // guards free_
  std::map<size_t, std::vector<void*>> free_;
};


// The switches between the loop's thread (its stack bounds learnt at the first switch back) and a
// fiber, as the sanitizers need to hear of them; nothing in other builds.
struct ThreadStack {
  const void* bottom = nullptr;
  size_t size = 0;
  void* tsanFiber = nullptr;
};

[[maybe_unused]] void* beginSwitch(const void* bottom, size_t size, void* tsanTo, bool leaving) {
  void* fake = nullptr;
#ifdef QUIVRA_FIBER_ASAN
  __sanitizer_start_switch_fiber(leaving ? nullptr : &fake, bottom, size);
#else
  (void)bottom, (void)size, (void)leaving;
#endif
#ifdef QUIVRA_FIBER_TSAN
  __tsan_switch_to_fiber(tsanTo, 0);
#else
  (void)tsanTo;
#endif
  return fake;
}

[[maybe_unused]] void endSwitch(void* fake, ThreadStack* from) {
#ifdef QUIVRA_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, from ? &from->bottom : nullptr, from ? &from->size : nullptr);
#else
  (void)fake, (void)from;
#endif
}

}  // namespace

struct Fiber {
  uint64_t id = 0;
  Loop* loop = nullptr;
  std::function<void()> fn;
  bctx::fiber self;  // resumes the fiber; held by the loop while the fiber is suspended
  bctx::fiber back;  // resumes the loop; held by the fiber while it runs
  uint64_t park = 0;  // number of the fiber's latest wait
  bool parked = false;
  bool done = false;
  std::optional<std::chrono::steady_clock::time_point> timer;  // when the wait ends by itself
  const void* stackBottom = nullptr;  // for the sanitizers
  size_t stackSize = 0;
  void* tsanFiber = nullptr;
  log::TraceTag trace;  // the trace its log lines carry, swapped in while it runs
};

namespace {

// Notes where the fiber's stack lies, for the sanitizers.
struct StackAllocator {
  size_t size;
  Fiber* fiber;
  bctx::stack_context allocate() {
    bctx::stack_context sc = StackPool::Instance().Allocate(size);
    fiber->stackBottom = static_cast<char*>(sc.sp) - sc.size;
    fiber->stackSize = sc.size;
    return sc;
  }
  void deallocate(bctx::stack_context& sc) noexcept { StackPool::Instance().Release(sc); }
};

thread_local Loop* tLoop = nullptr;    // the loop this thread runs, if any
thread_local Fiber* tFiber = nullptr;  // the fiber running on this thread, if any

// A transfer of Perform, on the waiting fiber's stack.
struct Transfer {
  Event* wake = nullptr;
  bool done = false;
  CURLcode code = CURLE_OK;
};

constexpr long kCachedConnections = 128;
constexpr size_t kKeptEasyHandles = 256;
constexpr int kMaxSleepMs = 1000;

}  // namespace

// One thread, its fibers and one curl multi handle whose sockets it watches with epoll. Everything
// but Start and Wake from another thread runs on the loop's thread; `mu_` guards what those two
// hand over (new fibers and wake-ups), and an eventfd tells the thread.
class Loop {
 public:
  Loop() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || efd_ < 0) throw std::runtime_error("run loop: no epoll or eventfd");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = efd_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, efd_, &ev);
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("run loop: no curl multi handle");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kCachedConnections);
    std::thread([this] { run(); }).detach();
  }

  // Any thread: makes a fiber for `fn` and queues it.
  bool Start(std::function<void()> fn, size_t stackBytes) {
    auto f = std::make_unique<Fiber>();
    f->id = nextId_.fetch_add(1, std::memory_order_relaxed) + 1;
    f->loop = this;
    f->fn = std::move(fn);
    f->trace = log::CurrentTraceTag();  // a fiber serves the request of the code that started it
    Fiber* raw = f.get();
    const size_t page = pageSize();
    const size_t size = (std::max<size_t>(stackBytes, 64 * 1024) + page - 1) / page * page;
    try {
      f->self = bctx::fiber(std::allocator_arg, StackAllocator{size, raw}, [raw](bctx::fiber&& back) {
        Loop* loop = raw->loop;
        endSwitch(nullptr, &loop->thread_);
        raw->back = std::move(back);
        try {
          raw->fn();
        } catch (...) {
          // The function reports its own failures; nothing may unwind past the fiber.
        }
        raw->fn = nullptr;  // what it holds is let go on the fiber, before it ends
        raw->done = true;
        beginSwitch(loop->thread_.bottom, loop->thread_.size, loop->thread_.tsanFiber, true);
        return std::move(raw->back);
      });
#ifdef QUIVRA_FIBER_TSAN
      f->tsanFiber = __tsan_create_fiber(0);
#endif
    } catch (...) {
      return false;
    }
    live_.fetch_add(1, std::memory_order_relaxed);
    if (tLoop == this) {
      // Started from one of this loop's own fibers: no hand-over needed.
      fibers_.emplace(raw->id, f.release());
      ready_.push_back(raw);
      return true;
    }
    {
      std::lock_guard lock(mu_);
      started_.push_back(f.release());
    }
    signal();
    return true;
  }

  // Ends wait `park` of fiber `id`, from any thread; a stale or unknown wait is ignored.
  void Wake(uint64_t id, uint64_t park) {
    if (tLoop == this) {
      wakeHere(id, park);
      return;
    }
    {
      std::lock_guard lock(mu_);
      woken_.emplace_back(id, park);
    }
    signal();
  }

  // On a fiber of this loop: gives the thread back until Wake or `until`.
  void Park(Fiber* f, Clock::time_point until) {
    f->parked = true;
    if (until != Clock::time_point::max()) {
      f->timer = until;
      timers_.emplace(until, f->id);
    }
    suspend(f);
  }

  // On a fiber of this loop: queues it behind the I/O and the fibers ready now, and switches away.
  void YieldFiber(Fiber* f) {
    yielded_.push_back(f);
    suspend(f);
  }

  int Live() const { return live_.load(std::memory_order_relaxed); }
  CURLM* multi() const { return multi_; }

  // Sets what a transfer on this loop needs besides its own options, and adds it.
  bool Add(CURL* easy, void* transfer) {
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Loop::onClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    return curl_multi_add_handle(multi_, easy) == CURLM_OK;
  }

  CURL* TakeEasy() {
    if (easies_.empty()) return curl_easy_init();
    CURL* e = easies_.back();
    easies_.pop_back();
    return e;
  }
  void GiveEasy(CURL* e) {
    if (!e) return;
    if (easies_.size() < kKeptEasyHandles) easies_.push_back(e);
    else curl_easy_cleanup(e);
  }

 private:
  // On a fiber of this loop: switches to the loop until the fiber is resumed.
  void suspend(Fiber* f) {
    void* fake = beginSwitch(thread_.bottom, thread_.size, thread_.tsanFiber, false);
    f->back = std::move(f->back).resume();
    endSwitch(fake, &thread_);
  }

  void signal() {
    uint64_t one = 1;
    // A full counter still wakes the loop; nothing more to do then.
    [[maybe_unused]] ssize_t n = write(efd_, &one, sizeof one);
  }

  void wakeHere(uint64_t id, uint64_t park) {
    auto it = fibers_.find(id);
    if (it == fibers_.end()) return;
    Fiber* f = it->second;
    if (!f->parked || f->park != park) return;
    f->parked = false;
    if (f->timer) {
      timers_.erase({*f->timer, f->id});
      f->timer.reset();
    }
    ready_.push_back(f);
  }

  void resume(Fiber* f) {
    tFiber = f;
    const log::TraceTag loopTrace = log::ExchangeTraceTag(f->trace);
    void* fake = beginSwitch(f->stackBottom, f->stackSize, f->tsanFiber, false);
    f->self = std::move(f->self).resume();
    endSwitch(fake, nullptr);
    f->trace = log::ExchangeTraceTag(loopTrace);
    tFiber = nullptr;
    if (f->done) {
      fibers_.erase(f->id);
#ifdef QUIVRA_FIBER_TSAN
      __tsan_destroy_fiber(f->tsanFiber);
#endif
      delete f;
      live_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void takeHandedOver() {
    std::vector<Fiber*> started;
    std::vector<std::pair<uint64_t, uint64_t>> woken;
    {
      std::lock_guard lock(mu_);
      started.swap(started_);
      woken.swap(woken_);
    }
    for (Fiber* f : started) {
      fibers_.emplace(f->id, f);
      ready_.push_back(f);
    }
    for (auto [id, park] : woken) wakeHere(id, park);
  }

  int sleepMs() const {
    if (!ready_.empty() || !yielded_.empty()) return 0;
    auto now = Clock::now();
    auto until = now + std::chrono::milliseconds(kMaxSleepMs);
    if (curlDue_) until = std::min(until, *curlDue_);
    if (!timers_.empty()) until = std::min(until, timers_.begin()->first);
    if (until <= now) return 0;
    // Rounded up: a wake-up before the due time would only sleep again.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
  }

  void finishTransfers() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      curl_multi_remove_handle(multi_, easy);
      if (auto* t = reinterpret_cast<Transfer*>(priv)) {
        t->done = true;
        t->code = code;
        t->wake->Notify();
      }
    }
  }

  void fireTimers() {
    auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      auto [when, id] = *timers_.begin();
      auto it = fibers_.find(id);
      if (it != fibers_.end()) wakeHere(id, it->second->park);  // takes the entry out
      timers_.erase({when, id});
    }
  }

  void run() {
    tLoop = this;
#ifdef QUIVRA_FIBER_TSAN
    thread_.tsanFiber = __tsan_get_current_fiber();
#endif
    std::vector<epoll_event> events(64);
    for (;;) {
      takeHandedOver();
      while (!ready_.empty()) {
        Fiber* f = ready_.front();
        ready_.pop_front();
        resume(f);
      }
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), sleepMs());
      int running = 0;
      for (int i = 0; i < n; i++) {
        int fd = events[i].data.fd;
        if (fd == efd_) {
          uint64_t count = 0;
          [[maybe_unused]] ssize_t r = read(efd_, &count, sizeof count);
          continue;
        }
        if (Watch& w = watchSlot(fd); !w.wanted) {
          epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          w.events = 0;
          continue;
        }
        int bits = 0;
        if (events[i].events & EPOLLIN) bits |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) bits |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, fd, bits, &running);
      }
      if (curlDue_ && Clock::now() >= *curlDue_) {
        curlDue_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      finishTransfers();
      fireTimers();
      // Fibers that yielded go after the ones this pass woke.
      for (Fiber* f : yielded_) ready_.push_back(f);
      yielded_.clear();
    }
  }

  // A socket curl stops watching stays in the epoll set until it reports something, so a kept
  // connection that serves the next transfer costs no epoll_ctl at all; a socket that reports while
  // unwatched (an idle connection closed by its server) is taken out then. A closed socket leaves
  // the set by itself: onClose forgets it, since its number may come back as a new socket.
  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Loop*>(user);
    if (s < 0) return 0;
    auto& slot = self->watchSlot(s);
    if (what == CURL_POLL_REMOVE) {
      slot.wanted = false;
      return 0;
    }
    uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    slot.wanted = true;
    if (slot.events == events) return 0;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = s;
    int op = slot.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(self->ep_, op, s, &ev) != 0) {
      op = errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
      epoll_ctl(self->ep_, op, s, &ev);
    }
    slot.events = events;
    return 0;
  }

  static int onClose(void* user, curl_socket_t s) {
    if (s >= 0) static_cast<Loop*>(user)->watchSlot(s) = Watch{};
    return close(s);
  }

  struct Watch {
    uint32_t events = 0;  // as registered in the epoll set; 0: not registered
    bool wanted = false;  // curl watches the socket
  };
  Watch& watchSlot(int fd) {
    if (static_cast<size_t>(fd) >= watched_.size()) watched_.resize(static_cast<size_t>(fd) + 64);
    return watched_[static_cast<size_t>(fd)];
  }

  static int onTimer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Loop*>(user);
    if (ms < 0) self->curlDue_.reset();
    else self->curlDue_ = Clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  ThreadStack thread_;  // the loop thread's stack, for the sanitizers
  int ep_ = -1;
  int efd_ = -1;
  CURLM* multi_ = nullptr;
  std::atomic<uint64_t> nextId_{0};
  std::atomic<int> live_{0};

  std::mutex mu_;  // guards started_ and woken_
  std::vector<Fiber*> started_;
  std::vector<std::pair<uint64_t, uint64_t>> woken_;

  // The loop's thread only.
  std::unordered_map<uint64_t, Fiber*> fibers_;
  std::deque<Fiber*> ready_;
  std::vector<Fiber*> yielded_;
  std::set<std::pair<Clock::time_point, uint64_t>> timers_;  // (when, fiber): one per timed wait
  std::optional<Clock::time_point> curlDue_;
  std::vector<CURL*> easies_;
  std::vector<Watch> watched_;  // by socket number
};

namespace {

std::vector<Loop*>& loops() {
  static std::vector<Loop*>* all = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* v = new std::vector<Loop*>;
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned i = 0; i < n; i++) v->push_back(new Loop);
    return v;
  }();
  return *all;
}

}  // namespace

bool OnFiber() { return tFiber != nullptr; }

void Yield() {
  if (Fiber* f = tFiber) f->loop->YieldFiber(f);
}

bool Spawn(std::function<void()> fn, size_t stackBytes) {
  Loop* best = nullptr;
  try {
    for (Loop* l : loops())
      if (!best || l->Live() < best->Live()) best = l;
  } catch (const std::exception&) {
    return false;  // no loop could be started
  }
  return best && best->Start(std::move(fn), stackBytes);
}

bool SpawnHere(std::function<void()> fn, size_t stackBytes) {
  if (!tFiber) return false;
  return tFiber->loop->Start(std::move(fn), stackBytes);
}

void Event::Notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  if (loop_) loop_->Wake(fiber_, park_);
  cv_.notify_all();
}

bool Event::WaitUntil(Clock::time_point until) {
  std::unique_lock lock(mu_);
  if (Fiber* f = tFiber) {
    if (!notified_ && Clock::now() < until) {
      loop_ = f->loop;
      fiber_ = f->id;
      park_ = ++f->park;
      lock.unlock();
      f->loop->Park(f, until);
      lock.lock();
      loop_ = nullptr;
    }
  } else {
    cv_.wait_until(lock, until, [this] { return notified_; });
  }
  bool was = notified_;
  notified_ = false;
  return was;
}

std::optional<CURLcode> Perform(CURL* easy, Event& wake, const std::function<bool()>& giveUp) {
  Fiber* f = tFiber;
  if (!f) return CURLE_FAILED_INIT;
  Transfer t;
  t.wake = &wake;
  if (!f->loop->Add(easy, &t)) return CURLE_FAILED_INIT;
  for (;;) {
    wake.WaitUntil(Clock::time_point::max());
    if (t.done) return t.code;
    if (giveUp()) {
      curl_multi_remove_handle(f->loop->multi(), easy);
      return std::nullopt;
    }
  }
}

CURL* TakeEasy() { return tFiber ? tFiber->loop->TakeEasy() : nullptr; }

void GiveEasy(CURL* easy) {
  if (tFiber) tFiber->loop->GiveEasy(easy);
  else if (easy) curl_easy_cleanup(easy);
}

}  // namespace quivra::runloop
