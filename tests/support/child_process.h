#pragma once

#include <functional>
#include <optional>
#include <string>

// Runs a piece of test code in a forked child, so that it can give up
// privileges or lower a limit without touching the test process.
namespace nivalet::testing {

struct ChildOptions {
  // Run as user and group 65534 when the tests run as root, so that
  // permission bits deny access as they would for a player.
  bool unprivileged = false;
  // A lower soft limit on open descriptors, when set.
  std::optional<unsigned long> descriptor_limit;
};

// Runs `body` and returns what it ended with: "ok", or the name of the
// program's failure kind that escaped it, ": " and its message
// ("InvalidDataError: Metadata too large"), or a text naming another type.
std::string Outcome(const std::function<void()>& body);

// Outcome of `body` run in a child; a child that crashes gives a text that
// says so.
std::string RunInChild(const std::function<void()>& body, const ChildOptions& options = {});

}  // namespace nivalet::testing
