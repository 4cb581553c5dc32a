#include "launcher/program.h"

namespace nivalet::Program {

int Main(const std::vector<std::string>&) { return 0; }

}  // namespace nivalet::Program
