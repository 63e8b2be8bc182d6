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

struct StackAllocator {
  size_t size;
  bctx::stack_context allocate() { return StackPool::Instance().Allocate(size); }
  void deallocate(bctx::stack_context& sc) noexcept { StackPool::Instance().Release(sc); }
};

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
};

namespace {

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
    Fiber* raw = f.get();
    const size_t page = pageSize();
    const size_t size = (std::max<size_t>(stackBytes, 64 * 1024) + page - 1) / page * page;
    try {
      f->self = bctx::fiber(std::allocator_arg, StackAllocator{size}, [raw](bctx::fiber&& back) {
        raw->back = std::move(back);
        try {
          raw->fn();
        } catch (...) {
          // The function reports its own failures; nothing may unwind past the fiber.
        }
        raw->fn = nullptr;  // what it holds is let go on the fiber, before it ends
        raw->done = true;
        return std::move(raw->back);
      });
    } catch (...) {
      return false;
    }
    live_.fetch_add(1, std::memory_order_relaxed);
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
    f->back = std::move(f->back).resume();
  }

  int Live() const { return live_.load(std::memory_order_relaxed); }
  CURLM* multi() const { return multi_; }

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
    f->self = std::move(f->self).resume();
    tFiber = nullptr;
    if (f->done) {
      fibers_.erase(f->id);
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
    if (!ready_.empty()) return 0;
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
    }
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Loop*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->ep_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    ev.data.fd = s;
    if (epoll_ctl(self->ep_, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) epoll_ctl(self->ep_, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Loop*>(user);
    if (ms < 0) self->curlDue_.reset();
    else self->curlDue_ = Clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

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
  std::set<std::pair<Clock::time_point, uint64_t>> timers_;  // (when, fiber): one per timed wait
  std::optional<Clock::time_point> curlDue_;
  std::vector<CURL*> easies_;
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
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  if (curl_multi_add_handle(f->loop->multi(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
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
