#include "cutscene_world.hpp"

#include <cstdio>
#include <cstdlib>

#include "guest_world.hpp"
#include "tarn/native/cutscene.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/touch_layout.h"

namespace ziz::cutscene {

void reset(std::uint64_t step_budget) {
  ziz::host::bring_up_with_exe(ZIZ_CUTSCENE_IMAGE);
  std::memset(&harness(), 0, sizeof(CsHarness));
  harness().manager = CS_MANAGER;
  std::memset(&player(), 0, sizeof(CsEventPlayer));
  std::memset(&manager(), 0, sizeof(CsManager));
  std::memset(&control_clock(), 0, sizeof(CsClock));
  std::memset(guest_host_ptr(CS_CONVERSATION), 0, CS_PLAYER - CS_CONVERSATION);
  std::memset(guest_host_ptr(CS_SCRIPTS), 0, CS_SCRIPTS_END - CS_SCRIPTS);
  at<std::uint32_t>(CS_CONVERSATION_GLOBAL) = CS_CONVERSATION;
  current_context() = 0;
  tarn::native::cutscene_reset_for_test(step_budget);
  tarn_cutscene_skip_reset();
}

std::uint32_t directory(int index) { return guest_read32(CS_DIRECTORY + 4 * static_cast<std::uint32_t>(index)); }

std::uint32_t call(std::uint32_t target, std::uint32_t self, std::initializer_list<std::uint32_t> args,
                   std::uint32_t popped) {
  return x86_guest_thiscall_copy(ziz::host::fresh_cpu(), target, self, args, popped).gpr[VEXM_EAX];
}

std::string calls(std::uint32_t from) {
  std::string out;
  for (std::uint32_t i = from; i < harness().log_count; ++i) {
    const CsLogEntry& e = log_entry(i);
    const std::uint32_t* w = e.words;
    char line[128];
    switch (e.function) {
      case CS_LOG_EXECUTE: std::snprintf(line, sizeof line, "E%x", w[0]); break;
      case CS_LOG_RELEASE: std::snprintf(line, sizeof line, "R%u", w[0]); break;
      case CS_LOG_SEARCH: std::snprintf(line, sizeof line, "S%s%u@%u", w[0] == 1 ? "*" : "", w[1], w[2]); break;
      case CS_LOG_LOOKUP: std::snprintf(line, sizeof line, "L"); break;
      case CS_LOG_HANDLER: {
        int n = std::snprintf(line, sizeof line, "H%u(", w[0]);
        for (std::uint32_t k = 0; k < w[1] && k < 7; ++k) {
          n += std::snprintf(line + n, sizeof line - n, k ? ",%u" : "%u", w[2 + k]);
        }
        std::snprintf(line + n, sizeof line - n, ")");
        break;
      }
      case CS_LOG_TRUTH: std::snprintf(line, sizeof line, "T"); break;
      case CS_LOG_STORE: std::snprintf(line, sizeof line, "W%u", w[0]); break;
      case CS_LOG_POOL_RELEASE: std::snprintf(line, sizeof line, "P%u", w[0]); break;
      case CS_LOG_FINISH: std::snprintf(line, sizeof line, "F"); break;
      case CS_LOG_CONTEXT_RELEASE: std::snprintf(line, sizeof line, "C%u", w[0]); break;
      case CS_LOG_QUEUE_RELEASE: std::snprintf(line, sizeof line, "Q%u", w[0]); break;
      case CS_LOG_CLOCK_SET: std::snprintf(line, sizeof line, "K"); break;
      case CS_LOG_CREATE: std::snprintf(line, sizeof line, "N"); break;
      default: std::snprintf(line, sizeof line, "?%u", e.function); break;
    }
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::uint32_t Scripts::alloc(std::uint32_t bytes) {
  std::uint32_t a = top_;
  top_ += (bytes + 15) & ~15u;
  if (top_ > CS_SCRIPTS_END) {
    std::fprintf(stderr, "cutscene world: the script area is full\n");
    std::abort();
  }
  std::memset(guest_host_ptr(a), 0, bytes);
  return a;
}

std::uint32_t Scripts::script() {
  std::uint32_t s = alloc(sizeof(CsScript));
  at<CsScript>(s).template_root = CS_NOT_FOUND;
  return s;
}

std::uint32_t Scripts::empty_node(std::uint32_t& link) {
  std::uint32_t n = alloc(sizeof(CsNode));
  at<std::uint32_t>(link) = n;
  link = n + offsetof(CsNode, next);
  return n;
}

std::uint32_t Scripts::node(std::uint32_t& link, CsHandler h, std::initializer_list<std::uint32_t> args) {
  std::uint32_t n = empty_node(link);
  CsNode& node = at<CsNode>(n);
  node.handler = handler(h);
  for (std::uint32_t a : args) node.args[node.count++] = a;
  return n;
}

std::uint32_t Scripts::record(std::uint32_t target, std::uint32_t descriptor, std::uint32_t action, std::uint32_t a,
                              std::uint32_t b) {
  std::uint32_t r = alloc(sizeof(CsEventRecord));
  at<CsEventRecord>(r) = {target, descriptor, action, a, b, 0};
  return r;
}

std::uint32_t Scripts::variable(std::uint32_t value, std::uint32_t truth) {
  std::uint32_t v = alloc(sizeof(CsResult));
  at<CsResult>(v) = {directory(CS_DIR_RESULT_VTABLE), value, truth};
  return v;
}

std::uint32_t Scripts::text(const char* s) {
  std::uint32_t t = alloc(static_cast<std::uint32_t>(std::strlen(s) + 1));
  std::memcpy(guest_host_ptr(t), s, std::strlen(s) + 1);
  return t;
}

}  // namespace ziz::cutscene
