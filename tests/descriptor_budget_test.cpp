#include "platform/descriptor_budget.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "support/child_process.h"

namespace nivalet::platform {
namespace {

// Under a low limit, with a few descriptors of its own in use, exactly the
// spare count can still be opened and the next open fails.
TEST(DescriptorBudget, CountsWhatTheSoftLimitStillAllows) {
  const std::string result = testing::RunInChild([] {
    std::vector<Fd> held;
    for (int i = 0; i < 10; ++i) held.emplace_back(open("/", O_RDONLY | O_CLOEXEC));
    const std::size_t spare = SpareDescriptors(0);
    if (SpareDescriptors(16) != spare - 16) throw std::runtime_error("the reserve is not taken off");
    if (SpareDescriptors(spare + 1) != 0) throw std::runtime_error("more reserved than free gives 0");
    for (std::size_t i = 0; i < spare; ++i) {
      held.emplace_back(open("/", O_RDONLY | O_CLOEXEC));
      if (!held.back().valid()) {
        throw std::runtime_error("open " + std::to_string(i) + " of " + std::to_string(spare) + " failed");
      }
    }
    if (SpareDescriptors(0) != 0) throw std::runtime_error("nothing should be spare now");
    const Fd one_more(open("/", O_RDONLY | O_CLOEXEC));
    if (one_more.valid() || errno != EMFILE) throw std::runtime_error("one more than spare could be opened");
  }, {.descriptor_limit = 64});
  EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace nivalet::platform
