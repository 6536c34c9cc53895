// One engine shared by eight guest threads that take turns under one lock,
// as the host's guest lock has them: each leaves translated code at a
// dispatch that releases the lock (a guest wait) and between run slices,
// while a ninth rewrites a function they all call and invalidates it, and a
// tenth keeps asking whichever run is in progress to leave, as the host's
// quantum timer does. Once the invalidation has returned, no thread may run
// the old code again.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "guest_window.hpp"
#include "vexmill/jit.h"

namespace {

using vexm_jit_test::Bytes;

constexpr uint32_t kBase = 0x00010000, kSize = 0x00080000;
constexpr uint32_t kWorker = 0x00030000;
constexpr uint32_t kF = kWorker + 0x100;  // near enough for the worker's block to go into it
constexpr uint32_t kTable = 0x00032000;   // holds kF, for the indirect call
constexpr uint32_t kYield = 0x00040000;   // a host body that waits, releasing the lock
constexpr uint32_t kReturn = 0x00041000;  // where a worker's loop returns: its run's stop
constexpr uint32_t kStacks = 0x00050000;
constexpr int kWorkers = 8;
constexpr uint64_t kSlice = 16;  // steps per run, a preemption point after each

uint32_t rel(uint32_t from_next, uint32_t to) { return to - from_next; }
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// L: call F; mov edx, eax; call [ebx]; mov esi, 30; call kYield;
// S: dec esi; jnz S (a loop inside one block); dec ecx; jnz L; ret
Bytes worker_code() {
  Bytes c = {0xE8};
  put32(c, rel(kWorker + 5, kF));
  c.insert(c.end(), {0x89, 0xC2, 0xFF, 0x13, 0xBE, 30, 0, 0, 0, 0xE8});
  put32(c, rel(kWorker + 19, kYield));
  c.insert(c.end(), {0x4E, 0x75, 0xFD, 0x49, 0x0F, 0x85});
  put32(c, rel(kWorker + 29, kWorker));
  c.push_back(0xC3);
  return c;
}

// F: mov eax, version; ret
Bytes f_code(uint32_t version) {
  Bytes c = {0xB8};
  put32(c, version);
  c.push_back(0xC3);
  return c;
}

struct Shared {
  vexm_jit_test::GuestWindow window{kBase, kSize};
  VexmJitEngine* engine = nullptr;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // the guest lock
  uint32_t version = 1;                              // F's answer; under the lock
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
};
Shared* shared = nullptr;

struct Worker {
  int index;
  uint32_t stop = kReturn;
  uint32_t version_at_start = 0;  // when its current iteration began
  uint32_t seen = 0;              // the version its last iteration ended under
  uint64_t iterations = 0;
};

int intercept(const VexmCpu* cpu, void*, void*) { return cpu->eip == kYield || cpu->eip == kReturn; }
int boundary(uint32_t eip, void*) { return eip == kYield || eip == kReturn; }
uint32_t stop_of(void* frame) { return static_cast<Worker*>(frame)->stop; }

// At kYield, with the lock held: both calls of F in this iteration returned a
// version no older than the one in force when it began; then a wait.
int dispatch(VexmCpu* cpu, void*, void* frame) {
  if (cpu->eip != kYield) return 1;
  auto* w = static_cast<Worker*>(frame);
  for (uint32_t got : {cpu->gpr[VEXM_EAX], cpu->gpr[VEXM_EDX]})
    if (got < w->version_at_start || got > shared->version) shared->stale++;
  w->seen = shared->version;
  w->iterations++;
  pthread_mutex_unlock(&shared->lock);
  sched_yield();
  pthread_mutex_lock(&shared->lock);
  w->version_at_start = shared->version;
  uint32_t ret = 0;
  vexm_mem_read(&shared->window.mem, cpu->gpr[VEXM_ESP], 4, &ret);
  cpu->gpr[VEXM_ESP] += 4;
  cpu->eip = ret;
  return 0;
}

void start(Worker& w, VexmCpu* cpu) {
  vexm_cpu_reset(cpu);
  const uint32_t top = kStacks + 0x1000 * static_cast<uint32_t>(w.index + 1) - 16;
  vexm_mem_write(&shared->window.mem, top, 4, kReturn);
  cpu->gpr[VEXM_ESP] = top;
  cpu->gpr[VEXM_ECX] = 50;
  cpu->gpr[VEXM_EBX] = kTable;
  cpu->eip = kWorker;
}

void run_worker(Worker* w, std::atomic<int>* failures) {
  VexmCpu cpu{};
  pthread_mutex_lock(&shared->lock);
  start(*w, &cpu);
  w->version_at_start = shared->version;
  char err[256];
  while (!shared->done.load()) {
    const VexmRunStatus s = vexm_jit_engine_run(shared->engine, &cpu, w, kSlice, err, sizeof err);
    if (s == VEXM_RUN_INTERCEPTED && cpu.eip == kReturn) {
      start(*w, &cpu);
    } else if (s != VEXM_RUN_BUDGET) {
      ADD_FAILURE() << "worker " << w->index << ": " << vexm_jit_run_status_name(s) << " at " << cpu.eip << ": "
                    << err;
      failures->fetch_add(1);
      break;
    }
    pthread_mutex_unlock(&shared->lock);  // the quantum's preemption point
    pthread_mutex_lock(&shared->lock);
  }
  pthread_mutex_unlock(&shared->lock);
}

TEST(EngineThreads, EightThreadsSeeAFunctionRewrittenAndInvalidatedUnderThem) {
  Shared s;
  shared = &s;
  char err[256];
  s.engine = vexm_jit_engine_create(&s.window.mem, 1u << 22, 1u << 12, err, sizeof err);
  ASSERT_NE(s.engine, nullptr) << err;
  vexm_jit_engine_set_intercept(s.engine, intercept, nullptr);
  vexm_jit_engine_set_dispatch(s.engine, dispatch, nullptr);
  vexm_jit_engine_set_boundary(s.engine, boundary, nullptr);
  ASSERT_EQ(vexm_jit_engine_set_run_stop(s.engine, stop_of, err, sizeof err), 1) << err;
  ASSERT_TRUE(s.window.place(kWorker, worker_code()));
  ASSERT_TRUE(s.window.place(kF, f_code(s.version)));
  ASSERT_TRUE(vexm_mem_write(&s.window.mem, kTable, 4, kF));

  std::vector<Worker> workers(kWorkers);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    workers[static_cast<size_t>(i)].index = i;
    threads.emplace_back(run_worker, &workers[static_cast<size_t>(i)], &failures);
  }
  std::thread asker([&s] {
    while (!s.done.load()) {
      vexm_jit_engine_request_leave(s.engine);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  constexpr int kRounds = 400;
  int rounds = 0;
  for (; rounds < kRounds && failures.load() == 0; ++rounds) {
    pthread_mutex_lock(&s.lock);
    s.version++;
    s.window.place(kF, f_code(s.version));
    vexm_jit_engine_invalidate(s.engine, kF, kF + 6);
    pthread_mutex_unlock(&s.lock);
    // Every worker ends an iteration under the new version before the next rewrite.
    for (bool all = false; !all && failures.load() == 0;) {
      sched_yield();
      pthread_mutex_lock(&s.lock);
      all = true;
      for (const Worker& w : workers) all = all && w.seen == s.version;
      pthread_mutex_unlock(&s.lock);
    }
  }
  s.done = true;
  for (std::thread& t : threads) t.join();
  asker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(s.stale.load(), 0) << "a call ran code older than the last invalidation";
  VexmJitEngineStats st;
  vexm_jit_engine_stats(s.engine, &st);
  EXPECT_GE(st.invalidated_blocks, static_cast<uint64_t>(kRounds));  // the rewritten F, and the worker that went into it
  EXPECT_GT(st.chain_links, 0u);
  uint64_t iterations = 0;
  for (const Worker& w : workers) iterations += w.iterations;
  EXPECT_GE(iterations, static_cast<uint64_t>(kRounds * kWorkers));
  vexm_jit_engine_destroy(s.engine);
  shared = nullptr;
}

}  // namespace
