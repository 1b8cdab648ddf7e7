// The level library's public face: the level table, making and releasing compressors, the raw
// and zlib-container entry points, the output bounds and the aligned allocator.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "level_checksum.h"
#include "level_internal.h"

namespace level_lib {

namespace {

struct LevelRow {
    int32_t level;
    LevelStrategy strategy;
    uint32_t nice_length;
    uint32_t search_depth;
    uint32_t passes;
};

// The 18 levels: nice length and search depth drive the match search, passes count the
// minimum-cost parses per block of the near-optimal levels.
constexpr LevelRow kLevelTable[] = {
    {0, level_compress_greedy, 1, 1, 0},
    {1, level_compress_greedy, 8, 2, 0},
    {2, level_compress_greedy, 10, 6, 0},
    {3, level_compress_greedy, 14, 12, 0},
    {4, level_compress_greedy, 24, 24, 0},
    {5, level_compress_lazy, 30, 20, 0},
    {6, level_compress_lazy, 65, 40, 0},
    {7, level_compress_lazy, 130, 100, 0},
    {8, level_compress_near_optimal, 20, 10, 2},
    {9, level_compress_near_optimal, 50, 30, 2},
    {10, level_compress_near_optimal, 50, 30, 4},
    {11, level_compress_near_optimal, 80, 60, 4},
    {12, level_compress_near_optimal, 133, 100, 4},
    {13, level_compress_near_optimal, 166, 133, 6},
    {77, level_compress_literals_only, 0, 0, 0},
    {80, level_compress_near_optimal, 13, 8, 2},
    {88, level_compress_near_optimal, 26, 16, 2},
    {89, level_compress_near_optimal, 34, 28, 2},
};

const LevelRow* find_level(int32_t level) {
    for (const LevelRow& row : kLevelTable)
        if (row.level == level) return &row;
    return nullptr;
}

// Levels below 8 need the hash-chain layout only; the others (77 included) get room for the
// near-optimal layout.
size_t compressor_size(int32_t level) {
    size_t area = sizeof(HashChainArea);
    if (level >= 8 && sizeof(NearOptimalArea) > area) area = sizeof(NearOptimalArea);
    return kStrategyAreaOffset + area;
}

void fill_offset_slots(uint8_t* slots) {
    slots[0] = 0;
    for (uint32_t s = 0; s < kOffsetBases.size(); ++s) {
        uint32_t first = kOffsetBases[s];
        uint32_t last = first + (1u << kOffsetExtraBits[s]) - 1;
        for (uint32_t offset = first; offset <= last && offset <= kWindowSize; ++offset)
            slots[offset] = static_cast<uint8_t>(s);
    }
}

// The fixed codes of RFC 1951, 3.2.6, produced by the library's own builder from frequencies
// that give exactly the fixed lengths 8, 9, 7, 8 (literal/length) and 5 (offset).
void build_static_codes(Codes& codes) {
    uint32_t litlen[kLitLenSymbols];
    uint32_t offsets[kOffsetSymbols];
    for (uint32_t i = 0; i < kLitLenSymbols; ++i) litlen[i] = i < 144 ? 2 : i < 256 ? 1 : i < 280 ? 4 : 2;
    for (uint32_t i = 0; i < kOffsetSymbols; ++i) offsets[i] = 1;
    build_level_huffman_code(kLitLenSymbols, kMaxLitLenCodewordLength, litlen, codes.litlen_lengths,
                             codes.litlen_codewords);
    build_level_huffman_code(kOffsetSymbols, kMaxOffsetCodewordLength, offsets, codes.offset_lengths,
                             codes.offset_codewords);
}

// Second byte of the zlib header (RFC 1950, 2.2): the level hint, with the check bits making
// the 16-bit header a multiple of 31.
uint8_t zlib_header_flags(int32_t level) {
    if (level < 2) return 0x01;
    if (level < 6) return 0x5E;
    if (level < 8) return 0x9C;
    return 0xDA;
}

}  // namespace

void* level_aligned_alloc(size_t alignment, size_t size) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    if (size > SIZE_MAX - alignment - 7) return nullptr;
    void* block = std::malloc(size + alignment + 7);
    if (block == nullptr) return nullptr;
    uintptr_t raw = reinterpret_cast<uintptr_t>(block);
    uintptr_t aligned = (raw + 8 + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    std::memcpy(reinterpret_cast<void*>(aligned - 8), &block, sizeof(block));
    return reinterpret_cast<void*>(aligned);
}

void level_aligned_free(void* pointer) {
    if (pointer == nullptr) return;
    void* block;
    std::memcpy(&block, static_cast<uint8_t*>(pointer) - 8, sizeof(block));
    std::free(block);
}

LevelCompressor* create_level_compressor(int32_t level) {
    const LevelRow* row = find_level(level);
    if (row == nullptr) return nullptr;
    void* memory = level_aligned_alloc(16, compressor_size(level));
    if (memory == nullptr) return nullptr;
    LevelCompressor* c = new (memory) LevelCompressor;
    c->strategy = row->strategy;
    c->nice_length = row->nice_length;
    c->search_depth = row->search_depth;
    c->passes = row->passes;
    c->level = level;
    fill_offset_slots(c->offset_slots);
    build_static_codes(c->static_codes);
    // The finders never follow a link they have not written in the same call, but the slide
    // rebases every link; clearing them once here means that never touches undefined values.
    if (row->strategy == level_compress_near_optimal) {
        BinaryTreeFinder& tree = near_optimal_area(c).finder;
        std::fill(&tree.children[0][0], &tree.children[0][0] + 2 * kWindowSize, kEmptyPosition);
    } else if (row->strategy != level_compress_literals_only) {
        HashChainFinder& chain = hash_chain_area(c).finder;
        std::fill(std::begin(chain.links), std::end(chain.links), kEmptyPosition);
    }
    return c;
}

void free_level_compressor(LevelCompressor* compressor) { level_aligned_free(compressor); }

int32_t get_compressor_level(const LevelCompressor* compressor) { return compressor->level; }

uint64_t level_deflate_bound(const LevelCompressor*, uint64_t in_length) {
    uint64_t chunks = (in_length + 9999) / 10000;
    if (chunks == 0) chunks = 1;
    return in_length + 5 * chunks + 9;
}

uint64_t level_zlib_bound(const LevelCompressor* compressor, uint64_t in_length) {
    return level_deflate_bound(compressor, in_length) + 6;
}

uint64_t level_deflate(LevelCompressor* compressor, const void* in, uint64_t in_length, void* out,
                       uint64_t out_capacity) {
    if (out_capacity <= 7) return 0;  // not even the bit writer's slack fits
    const uint8_t* input = static_cast<const uint8_t*>(in);
    uint8_t* output = static_cast<uint8_t*>(out);
    if (in_length >= 16) return compressor->strategy(compressor, input, in_length, output, out_capacity);
    // Short inputs: one final stored block.
    BitWriter w;
    start_bit_writer(w, output, out_capacity);
    write_level_stored_block(w, input, static_cast<uint32_t>(in_length), true);
    return finish_bit_writer(w);
}

uint64_t level_zlib_deflate(LevelCompressor* compressor, const void* in, uint64_t in_length, void* out,
                            uint64_t out_capacity) {
    if (out_capacity <= 6) return 0;
    uint8_t* output = static_cast<uint8_t*>(out);
    uint64_t raw = level_deflate(compressor, in, in_length, output + 2, out_capacity - 6);
    if (raw == 0) return 0;
    output[0] = 0x78;
    output[1] = zlib_header_flags(compressor->level);
    uint32_t adler = level_adler32(1, static_cast<const uint8_t*>(in), in_length);
    uint8_t* trailer = output + 2 + raw;
    trailer[0] = static_cast<uint8_t>(adler >> 24);
    trailer[1] = static_cast<uint8_t>(adler >> 16);
    trailer[2] = static_cast<uint8_t>(adler >> 8);
    trailer[3] = static_cast<uint8_t>(adler);
    return raw + 6;
}

}  // namespace level_lib
