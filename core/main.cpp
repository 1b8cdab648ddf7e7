// Program entry: the whole run is tavik_main (core/driver.cpp), so that tests reach it too.
#include "driver.h"
#include "platform.h"

namespace {
// Flush-to-zero and denormals-are-zero on the starting thread, set before main by a static
// initialiser of the program (the test programs do not have it).
const bool float_mode_set = (set_flush_to_zero_mode(), true);
}  // namespace

int main(int argc, char** argv) { return tavik_main(argc, argv); }
