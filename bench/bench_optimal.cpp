// tavik-bench deflate --engine optimal:LEVEL:ITERATIONS [--threads N]: the optimal-parse engine,
// raw DEFLATE with the tuning flag set, as the PNG optimiser calls it. ITERATIONS defaults to the
// level table's count.
#include <cstdlib>

#include "bench_common.h"
#include "optimal_deflate.h"

namespace bench {
namespace {

bool optimal_deflate(const DeflateRequest& req, const Bytes& in, Bytes& out) {
    uint32_t level = 5;
    int iterations = -1;
    if (!req.params.empty()) {
        level = uint32_t(std::strtoul(req.params.c_str(), nullptr, 10));
        size_t colon = req.params.find(':');
        if (colon != std::string::npos) iterations = std::atoi(req.params.c_str() + colon + 1);
    }
    if (iterations == 0 || iterations < -1) return false;
    tavik_optimal::OptimalOptions options;
    tavik_optimal::options_from_level(&options, level, uint32_t(req.threads), 1, iterations, 0);
    uint8_t bp = 0;
    uint8_t* buffer = nullptr;
    size_t size = 0;
    int rc = tavik_optimal::deflate_buffer(&options, 1, in.data(), in.size(), &bp, &buffer, &size);
    if (rc == tavik_optimal::kOptimalOk) out.assign(buffer, buffer + size);
    std::free(buffer);
    return rc == tavik_optimal::kOptimalOk;
}
RegisterDeflateEngine reg_optimal("optimal", optimal_deflate);

}  // namespace
}  // namespace bench
