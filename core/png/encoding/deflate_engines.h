// The deflate engines behind every PNG encode of the still and animated PNG roads, and the
// choices of engine and row-filter strategy. One hook (raw_deflate) serves every encode: it runs
// the engine held as a value in the state's hook context, a level of the level-based library or
// the optimal-parse engine with its parameters (so a copy of the state carries them, and encodes
// on different threads share nothing).
//
// Every state that will encode gets an engine when it is made (install_default_engine). The
// searches then ask the choosers below, which return their decision by the file's plan
// (png_plan.h) and image facts, and install it (install_engine), which also records the engine in
// the file's context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_context.h"
#include "zelkpng.h"

// Engine ids (file_context::engine_id). Each selects a level of the level-based library
// (level_of_engine_id); the names give the ids the searches use.
constexpr uint8_t engine_level0 = 0;
constexpr uint8_t engine_level7 = 7;
constexpr uint8_t engine_level8 = 8;
constexpr uint8_t engine_level9 = 9;
constexpr uint8_t engine_level10 = 10;
constexpr uint8_t engine_level11 = 11;
constexpr uint8_t engine_level12 = 12;
constexpr uint8_t engine_level13 = 13;
constexpr uint8_t engine_literal = 77;        // literals only, one Huffman code per block
constexpr uint8_t engine_literal_trial = 80;  // the same engine, recorded as the level-0 trials' id
constexpr uint8_t engine_literal_lossy = 6;   // the same engine, recorded as the noisy lossy id of level 1
constexpr uint8_t engine_level88 = 88;
constexpr uint8_t engine_level89 = 89;

// The level of the level-based library that engine `id` selects: ids 0, 7 to 13, 88 and 89 their
// own level, every other id (1 to 6, 77 and 80 among them) the literal-only level 77.
uint8_t level_of_engine_id(uint8_t id);

// A deflate engine as the hook runs it: the value it reads from the state's hook context.
struct deflate_engine {
    uint8_t family = 0;           // engine_family_level or engine_family_optimal; 0 when none
    uint8_t level = 0;            // the level-based library's level, or the optimal parse's
    uint8_t iterations = 0;       // optimal parse only
    uint8_t threads = 0;          // optimal parse only
    uint8_t skip_seed_costs = 0;  // optimal parse only: 1 for images of exactly 14,999,105 pixels
    bool operator==(const deflate_engine&) const = default;
};

// Non-zero results of the hook besides the codec's 83 (zelkpng::kOutOfMemory, a compressor or
// buffer that could not be allocated): the engine reported an error, produced no output, or the
// state holds no engine. The encode fails with the code and writes no IDAT.
constexpr uint32_t deflate_hook_engine_failed = 120;

// The deflate hook of every encode (zelkpng::RawDeflateHook): raw DEFLATE (RFC 1951) of `in`,
// made by the engine in settings->hook_context, in a malloc'd buffer through *out (the codec
// frees it) and its size through *out_size; 0 on success, 83 when the engine's compressor (also
// for a level the library does not have) or the buffer cannot be made, deflate_hook_engine_failed
// otherwise.
uint32_t raw_deflate(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                     const zelkpng::PngCompressSettings* settings);

// Puts `engine` into the settings' hook context and raw_deflate into their hook.
void put_deflate_engine(const deflate_engine& engine, zelkpng::PngCompressSettings& settings);
// The engine in the settings' hook context; family 0 when the hook is not raw_deflate or no
// engine was put there.
deflate_engine deflate_engine_of(const zelkpng::PngCompressSettings& settings);

// Installs engine `id`; ctx.engine_id := id, ctx.engine_family := level-based.
void set_deflate_engine(uint8_t id, zelkpng::State& state, file_context& ctx);
// Installs the optimal-parse engine with `level`, `iterations` and ctx.thread_budget threads
// (ctx.engine_family := optimal, ctx.engine_id kept, the parameters recorded in ctx.optimal_*).
void set_optimal_engine(uint8_t level, uint8_t iterations, zelkpng::State& state, file_context& ctx);
// Installs what a chooser decided (set_deflate_engine or set_optimal_engine). The thread budget
// is the caller's to lower first when the choice asks for one thread.
void install_engine(const engine_choice& choice, zelkpng::State& state, file_context& ctx);
// The engine of a state that has just been made: engine id 0, the context's initial id, so that
// an encode that runs before any engine choice has an engine to compress with.
void install_default_engine(zelkpng::State& state, file_context& ctx);

// The engine of the lossless searches by the plan, colour type, size and image statistics:
// `quick` for trial encodes (and the final encode of some paths), else the final engine. A final
// choice with one_thread means: the file's thread budget drops to 1 before it is installed.
engine_choice choose_deflate_engine(bool quick, const file_context& ctx);
// The engine of the lossy paths by the plan and ctx.noisy.
engine_choice choose_lossy_deflate_engine(const file_context& ctx);
// Chooses the row-filter strategy by the plan, colour type, size and colour count and sets it
// with set_filter_strategy.
void choose_filter_strategy(zelkpng::State& state, file_context& ctx);
// The state's filter strategy := id for ids 3 to 14, else 0 (no filter); ctx.filter_id := id.
void set_filter_strategy(uint8_t id, zelkpng::State& state, file_context& ctx);
