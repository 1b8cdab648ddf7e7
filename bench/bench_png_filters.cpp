// tavik-bench png-filters FILE: prints the filter type of each of the first rows of a PNG (at
// most 257; for an Adam7 image those of its last two passes, as the optimiser reads them back
// to repeat a trial's filters), so that a developer can see how a file was filtered.
#include <cstdio>

#include "bench_common.h"
#include "png/encoding/filter_types.h"

namespace bench {
namespace {

int png_filters_command(const std::vector<std::string>& argv) {
    if (argv.size() != 1) {
        std::fprintf(stderr, "usage: tavik-bench png-filters FILE\n");
        return 2;
    }
    Bytes png;
    if (!read_file(argv[0], png)) {
        std::fprintf(stderr, "cannot read %s\n", argv[0].c_str());
        return 1;
    }
    if (png_analyse_display_filter(png) != 0) {
        std::fprintf(stderr, "cannot read the filter types of %s\n", argv[0].c_str());
        return 1;
    }
    return 0;
}

const RegisterCommand png_filters("png-filters", png_filters_command);

}  // namespace
}  // namespace bench
