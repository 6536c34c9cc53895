// What the whole runs of the digest installations share: counting a part's
// occurrences in a run's log; the line a run must log, the oracle's own
// "<name> digest %08x over %u calls" as the host logs a guest line; and a
// fixture whose runs take a list of settings, with the checks each family's
// program test makes: the digest under every setting, the verify lines at
// powers of four, and a wrong routine's one stop.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "host_program.hpp"
#include "ziz_testing/child.hpp"

namespace ziz::host {

inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Empty (with a failure) when the oracle does not print its digest.
inline std::string oracle_digest_line(const char* oracle, const std::string& name) {
  ziz::testing::ChildResult r = ziz::testing::run_program({oracle});
  std::smatch m;
  if (r.exit_code != 0 || !std::regex_search(r.out, m, std::regex("^" + name + " digest [0-9a-f]{8} over [0-9]+ calls\n"))) {
    ADD_FAILURE() << oracle << " printed no digest:\n" << r.out << r.err;
    return {};
  }
  return "[guest] " + m.str().substr(0, m.str().size() - 1);
}

class DigestProgram : public HostProgram {
 protected:
  using Sets = std::vector<std::string>;
  struct Setting {
    const char* name;
    Sets sets;
  };

  // A run of the installation under `sets` ("--set", "name=value", ...).
  HostRun run_with(const std::string& installation_name, const Sets& sets) {
    std::vector<std::string> args = {"--run", "--no-window"};
    args.insert(args.end(), sets.begin(), sets.end());
    args.push_back(installation(installation_name.c_str()));
    return run(args);
  }

  // Each setting's run ends well and logs the oracle's digest line once.
  void expect_digest_each_way(const std::string& installation_name, const std::string& digest,
                              const std::vector<Setting>& settings) {
    for (const Setting& s : settings) {
      SCOPED_TRACE(s.name);
      HostRun r = run_with(installation_name, s.sets);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(count(r.err, digest), 1u) << digest << "\n" << r.err;
    }
  }

  // Each verify switch logs its count of matching answers once at 1, 4, 16
  // and 64, and never at 2, 5 or 65.
  static void expect_verify_powers(const std::string& log, const std::vector<const char*>& switches) {
    for (const char* family : switches) {
      SCOPED_TRACE(family);
      for (int n : {1, 4, 16, 64}) {
        EXPECT_EQ(count(log, std::string(family) + ": " + std::to_string(n) + " native answers match the guest body"),
                  1u)
            << n << "\n" << log;
      }
      for (int n : {2, 5, 65}) EXPECT_EQ(count(log, std::string(family) + ": " + std::to_string(n) + " native"), 0u);
    }
  }

  // A run of an installation with a broken routine stops with one
  // disagreement, from `opening` to `ending`, before any digest.
  struct WrongRoutine {
    const char* installation;
    const char* opening;
    const char* ending;
  };
  void expect_one_stop(const std::vector<WrongRoutine>& cases, const Sets& sets, const std::string& digest_name) {
    for (const WrongRoutine& c : cases) {
      SCOPED_TRACE(c.installation);
      HostRun r = run_with(c.installation, sets);
      EXPECT_NE(r.exit_code, 0) << r.err;
      EXPECT_EQ(count(r.err, c.opening), 1u) << r.err;
      EXPECT_EQ(count(r.err, c.ending), 1u) << r.err;
      EXPECT_EQ(count(r.err, digest_name + " digest"), 0u) << "the run stops at the first difference";
    }
  }
};

}  // namespace ziz::host
