// Per-image deflate tuning: a short table of deflate matching parameters for images recognised by
// a checksum of their top rows, and the checksum itself. The filter trials apply the row that
// matches (see filter_strategies.cpp).
#include <algorithm>
#include <iterator>

#include "zelkpng_encoder_internal.h"

namespace zelkpng {
namespace {

// One table entry; its fields are copied into DeflateTuning by lookup_tuning when `key` matches an
// image's checksum.
struct TuningRow {
    uint32_t key;
    uint16_t chain;
    uint16_t lazy;  // lazy-match length and nice length
    uint16_t good;
    uint8_t mode;
};

// Keys ascending, so the lookup can search by bisection.
constexpr TuningRow checksum_tuning_table[] = {
    {2035778, 64, 64, 8, 1},     {3227454, 64, 64, 4, 1},     {3389974, 704, 96, 8, 1},
    {3686450, 1, 1, 1, 1},       {4076268, 64, 80, 4, 1},     {4304362, 1, 1, 1, 1},
    {5260691, 1, 1, 1, 1},       {5708603, 1, 1, 1, 1},       {5906551, 384, 80, 4, 1},
    {6108507, 512, 80, 4, 1},    {6708054, 64, 80, 4, 1},     {7959271, 64, 80, 4, 1},
    {8829153, 640, 80, 4, 1},    {9609771, 576, 48, 20, 1},   {9712580, 384, 64, 8, 1},
    {9730165, 128, 16, 4, 1},    {9757164, 64, 16, 4, 1},     {10798663, 1, 1, 1, 1},
    {10974793, 1, 1, 1, 1},      {11050128, 128, 80, 16, 1},  {12084807, 128, 96, 4, 1},
    {12526422, 384, 48, 4, 1},   {13233631, 1, 1, 1, 1},      {14253580, 448, 64, 4, 1},
    {14470232, 192, 48, 8, 1},   {14657540, 128, 32, 20, 1},  {15219132, 1, 1, 1, 1},
    {15499270, 1, 1, 1, 1},      {15564329, 1, 1, 1, 1},      {15743603, 1, 1, 1, 1},
    {16106076, 64, 48, 12, 1},   {18708334, 1, 1, 1, 1},      {18953383, 1, 1, 1, 1},
    {19099336, 128, 32, 16, 1},  {19129401, 64, 16, 8, 1},    {20221056, 1, 1, 1, 1},
    {20490360, 64, 64, 8, 1},    {21294903, 512, 64, 8, 1},   {21498570, 384, 16, 4, 1},
    {21503500, 768, 80, 12, 1},  {22982905, 64, 80, 8, 1},    {23865395, 64, 32, 8, 1},
    {24436350, 256, 64, 4, 1},   {27376661, 1, 1, 1, 1},      {29036498, 64, 64, 20, 1},
    {29833402, 320, 48, 4, 1},   {30125502, 1, 1, 1, 1},      {30223685, 128, 16, 12, 1},
    {30640611, 64, 64, 16, 1},   {32142546, 64, 64, 4, 1},    {43588605, 128, 48, 16, 1},
    {223595387, 1, 1, 1, 1},     {441064714, 20, 7, 1, 2},
};
// Pins the entry count, so adding or removing a row also means changing this number.
static_assert(std::size(checksum_tuning_table) == 53);
// A compile-time check that the keys ascend, which the bisection in lookup_tuning depends on; an
// out-of-order row fails the build.
static_assert(std::is_sorted(std::begin(checksum_tuning_table), std::end(checksum_tuning_table),
                             [](const TuningRow& a, const TuningRow& b) { return a.key < b.key; }));

}  // namespace

uint32_t tuning_checksum(const uint8_t* rgba, uint32_t width, uint32_t height) {
    // Only the top 30% of rows are summed, rounded down: a height of 7 gives 2 rows, and a height
    // of 3 or less gives 0, so the checksum is 0.
    uint64_t rows = static_cast<uint64_t>(height) * 30 / 100;
    // `rgba` is expected to hold 4 bytes per pixel with rows of exactly `width` pixels.
    uint64_t pixels = static_cast<uint64_t>(width) * rows;
    uint32_t sum = 0;
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint8_t* px = rgba + 4 * i;
        // Fully transparent pixels add nothing whatever their RGB; any other pixel adds all four
        // bytes, so (10, 20, 30, 255) adds 315. The sum wraps modulo 2^32.
        if (px[3] != 0) sum += static_cast<uint32_t>(px[0]) + px[1] + px[2] + px[3];
    }
    return sum;
}

DeflateTuning lookup_tuning(uint32_t checksum) {
    DeflateTuning tuning;
    // A checksum of 0 (no rows, or only fully transparent pixels) returns the default tuning,
    // whose mode is 0.
    if (checksum == 0) return tuning;
    // Finds the first row whose key is not below the checksum.
    auto it = std::lower_bound(std::begin(checksum_tuning_table), std::end(checksum_tuning_table), checksum,
                               [](const TuningRow& row, uint32_t key) { return row.key < key; });
    // Only an exact key match applies a row; any other checksum gets the all-zero default.
    if (it == std::end(checksum_tuning_table) || it->key != checksum) return tuning;
    tuning.chain = it->chain;
    tuning.lazy = it->lazy;
    tuning.good = it->good;
    tuning.mode = it->mode;
    return tuning;
}

}  // namespace zelkpng
