// The deflate engines behind every PNG encode of the still and animated PNG roads, and the
// choices of engine and row-filter strategy. An engine is installed in a codec state as its
// RawDeflateHook: a level of the level-based library by engine id, or the optimal-parse engine,
// whose parameters travel inside the state's compress settings (so a copy of the state carries
// them, and encodes on different threads share nothing).
//
// Every state that will encode gets an engine when it is made (install_default_engine); the
// searches then choose engines with the functions below, which also record the choice in the
// file's context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_context.h"
#include "zelkpng.h"

// Engine ids: the level of the level-based library that the id selects. Every id not listed
// (1 to 6, 80 and all others) selects the literal-only level 77.
constexpr uint8_t engine_level0 = 0;
constexpr uint8_t engine_level7 = 7;
constexpr uint8_t engine_level8 = 8;
constexpr uint8_t engine_level9 = 9;
constexpr uint8_t engine_level10 = 10;
constexpr uint8_t engine_level11 = 11;
constexpr uint8_t engine_level12 = 12;
constexpr uint8_t engine_level13 = 13;
constexpr uint8_t engine_literal = 77;        // literals only, one Huffman code per block
constexpr uint8_t engine_literal_trial = 80;  // the same engine, recorded as the trials' id
constexpr uint8_t engine_level88 = 88;
constexpr uint8_t engine_level89 = 89;

// Non-zero results of the hooks besides the codec's 83 (zelkpng::kOutOfMemory, a compressor or
// buffer that could not be allocated): the engine reported an error, produced no output, or the
// state carries no parameters for it. The encode fails with the code and writes no IDAT.
constexpr uint32_t deflate_hook_engine_failed = 120;

// The deflate hooks (zelkpng::RawDeflateHook): raw DEFLATE (RFC 1951) of `in` in a malloc'd
// buffer through *out (the codec frees it) and its size through *out_size; 0 on success.
uint32_t raw_deflate_level0(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                            const zelkpng::PngCompressSettings* settings);
uint32_t raw_deflate_level7(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                            const zelkpng::PngCompressSettings* settings);
uint32_t raw_deflate_level8(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                            const zelkpng::PngCompressSettings* settings);
uint32_t raw_deflate_level9(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                            const zelkpng::PngCompressSettings* settings);
uint32_t raw_deflate_level10(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings* settings);
uint32_t raw_deflate_level11(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings* settings);
uint32_t raw_deflate_level12(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings* settings);
uint32_t raw_deflate_level13(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings* settings);
uint32_t raw_deflate_level77(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings* settings);
uint32_t raw_deflate_level88(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings* settings);
uint32_t raw_deflate_level89(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings* settings);
// The optimal-parse engine with the parameters that set_optimal_engine or choose_deflate_engine
// stored in settings->hook_context.
uint32_t raw_deflate_optimal(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings* settings);

// The body of the level hooks: a compressor for `level`, a buffer of the library's bound, one
// call. 83 when the compressor (also for a level the library does not have) or the buffer cannot
// be made, deflate_hook_engine_failed when the library produced nothing.
uint32_t raw_deflate_with_level(int32_t level, uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size);

// Parameters of the optimal-parse engine for one encode.
struct optimal_engine_params {
    uint8_t level;
    uint8_t iterations;
    uint8_t threads;
    uint8_t skip_seed_costs;  // 1 only for images of exactly 14,999,105 pixels
};
// The parameters installed in `settings`; false when no optimal-parse engine is installed there.
bool optimal_params_of(const zelkpng::PngCompressSettings& settings, optimal_engine_params& params);

// Installs the hook of engine `id`; ctx.engine_id := id, ctx.engine_family := level-based.
void set_deflate_engine(uint8_t id, zelkpng::State& state, file_context& ctx);
// Installs the optimal-parse engine with `level`, `iterations` and ctx.thread_budget threads
// (ctx.engine_family := optimal, ctx.engine_id kept, the parameters recorded in ctx.optimal_*).
void set_optimal_engine(uint8_t level, uint8_t iterations, zelkpng::State& state, file_context& ctx);
// The engine of a state that has just been made: engine id 0, the context's initial id, so that
// an encode that runs before any engine choice has an engine to compress with.
void install_default_engine(zelkpng::State& state, file_context& ctx);

// Chooses and installs the engine of the lossless searches by PNG level, colour type, size and
// the image statistics: `quick` for trial encodes (and the final encode of some paths), else the
// final engine. The final choice may lower ctx.thread_budget to 1 for the rest of the file.
void choose_deflate_engine(bool quick, zelkpng::State& state, file_context& ctx);
// Chooses and installs the engine of the lossy paths by PNG level and ctx.noisy.
void choose_lossy_deflate_engine(zelkpng::State& state, file_context& ctx);
// Chooses the row-filter strategy by PNG level, colour type, size and colour count and sets it
// with set_filter_strategy.
void choose_filter_strategy(zelkpng::State& state, file_context& ctx);
// The state's filter strategy := id for ids 3 to 14, else 0 (no filter); ctx.filter_id := id.
void set_filter_strategy(uint8_t id, zelkpng::State& state, file_context& ctx);
