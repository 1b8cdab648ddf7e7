// The deflate hook that gives the PNG codec its IDAT data, and the installation of its engines.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "level_deflate.h"
#include "optimal_deflate.h"
#include "png/encoding/deflate_engines.h"

namespace {

// put_deflate_engine and deflate_engine_of move the engine in and out of the hook context with
// memcpy, which is only valid for a trivially copyable type that fits in the context's bytes; the
// assert stops the build if either stops being true.
static_assert(std::is_trivially_copyable_v<deflate_engine> &&
                  sizeof(deflate_engine) <= sizeof(zelkpng::HookContext::bytes),
              "the engine travels as a value in the codec's hook context");

// Engine ids and the level of the level-based library each selects.
struct engine_id_level {
    // Id as the engines are named outside; level is what level_of_engine_id hands to the
    // level-based library.
    uint8_t id;
    uint8_t level;
};
// Every listed id maps to the level of the same number, so id 9 gives level 9, while an unlisted
// id such as 3 falls through to level_of_other_ids.
constexpr engine_id_level engine_id_levels[] = {
    {0, 0}, {7, 7}, {8, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 12}, {13, 13}, {88, 88}, {89, 89},
};
// The level of every id not in the table: 1 to 6, 77 and 80 are the ones used.
constexpr uint8_t level_of_other_ids = 77;

// Images of exactly this many pixels are compressed without seed costs in the iterated parse.
constexpr uint32_t skip_seed_costs_pixels = 14999105;

// A level of the level-based library: a compressor, a buffer of the library's bound, one call.
uint32_t deflate_with_level(uint8_t level, uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size) {
    // A fresh compressor is made for each call and freed on every path before returning, so
    // nothing is kept between encodes.
    level_lib::LevelCompressor* compressor = level_lib::create_level_compressor(level);
    if (!compressor) return zelkpng::kOutOfMemory;
    // Sizing the buffer to the library's bound lets a single compress call take the whole input.
    const uint64_t bound = level_lib::level_deflate_bound(compressor, in_size);
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(bound));
    if (!buffer) {
        level_lib::free_level_compressor(compressor);
        return zelkpng::kOutOfMemory;
    }
    // A result of 0 bytes counts as failure, because no stream is empty.
    const uint64_t written = level_lib::level_deflate(compressor, in, in_size, buffer, bound);
    // The compressor is freed before the result is checked, so the success path and the failure
    // path both release it.
    level_lib::free_level_compressor(compressor);
    if (written == 0) {
        std::free(buffer);
        return deflate_hook_engine_failed;
    }
    *out = buffer;
    *out_size = written;
    // On success the malloc'd buffer passes to the caller through *out; on failure *out keeps the
    // null that raw_deflate stored.
    return 0;
}

// The optimal-parse engine: the whole input as one final raw DEFLATE stream.
uint32_t deflate_optimal(const deflate_engine& engine, uint8_t** out, size_t* out_size, const uint8_t* in,
                         size_t in_size) {
    tavik_optimal::OptimalOptions options;
    // The 1 and the 1 passed to deflate_buffer below request one final block over the whole input.
    tavik_optimal::options_from_level(&options, engine.level, engine.threads, 1, engine.iterations,
                                      engine.skip_seed_costs);
    uint8_t bit_position = 0;
    uint8_t* buffer = nullptr;
    size_t size = 0;
    const int status = tavik_optimal::deflate_buffer(&options, 1, in, in_size, &bit_position, &buffer, &size);
    // An empty result counts as a failure too; buffer may still be null here, and std::free
    // ignores null.
    if (status != tavik_optimal::kOptimalOk || size == 0) {
        std::free(buffer);
        // Only the library's out-of-memory status maps to the codec's kOutOfMemory; every other
        // failure reports as deflate_hook_engine_failed.
        return status == tavik_optimal::kOptimalOutOfMemory ? zelkpng::kOutOfMemory : deflate_hook_engine_failed;
    }
    *out = buffer;
    *out_size = size;
    return 0;
}

}  // namespace

// This is a linear search of the ten-row table, and an id missing from it gets level_of_other_ids.
uint8_t level_of_engine_id(uint8_t id) {
    for (const engine_id_level& row : engine_id_levels)
        if (row.id == id) return row.level;
    return level_of_other_ids;
}

void put_deflate_engine(const deflate_engine& engine, zelkpng::PngCompressSettings& settings) {
    settings.deflate_hook = raw_deflate;
    // The context is replaced with a default HookContext before the engine's bytes go in, so
    // nothing from an earlier hook is carried over.
    settings.hook_context = zelkpng::HookContext();
    std::memcpy(settings.hook_context.bytes, &engine, sizeof engine);
}

deflate_engine deflate_engine_of(const zelkpng::PngCompressSettings& settings) {
    deflate_engine engine;
    // The bytes are read back only when raw_deflate is the installed hook; otherwise a
    // default-constructed engine is returned and the context is not reinterpreted.
    if (settings.deflate_hook == raw_deflate) std::memcpy(&engine, settings.hook_context.bytes, sizeof engine);
    return engine;
}

uint32_t raw_deflate(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                     const zelkpng::PngCompressSettings* settings) {
    *out = nullptr;
    *out_size = 0;
    // The outputs are cleared first, so every failing path leaves a null buffer of size 0; null
    // settings use a default engine.
    const deflate_engine engine = settings ? deflate_engine_of(*settings) : deflate_engine();
    switch (engine.family) {
    case engine_family_level: return deflate_with_level(engine.level, out, out_size, in, in_size);
    case engine_family_optimal: return deflate_optimal(engine, out, out_size, in, in_size);
    // An engine family that is neither level-based nor optimal reaches this case and fails without
    // producing output.
    default: return deflate_hook_engine_failed;
    }
}

void set_deflate_engine(uint8_t id, zelkpng::State& state, file_context& ctx) {
    deflate_engine engine;
    engine.family = engine_family_level;
    // As an example, id 12 gives level 12, and ctx keeps the id so the choice can be seen later.
    engine.level = level_of_engine_id(id);
    put_deflate_engine(engine, state.encoder_settings.deflate_settings);
    ctx.engine_id = id;
    ctx.engine_family = engine_family_level;
}

void set_optimal_engine(uint8_t level, uint8_t iterations, zelkpng::State& state, file_context& ctx) {
    deflate_engine engine;
    engine.family = engine_family_optimal;
    engine.level = level;
    engine.iterations = iterations;
    engine.threads = ctx.thread_budget;
    // Seed costs are skipped only when the pixel count equals skip_seed_costs_pixels exactly,
    // never for a nearby size.
    engine.skip_seed_costs = ctx.pixel_count == skip_seed_costs_pixels ? 1 : 0;
    put_deflate_engine(engine, state.encoder_settings.deflate_settings);
    ctx.engine_family = engine_family_optimal;
    ctx.optimal_level = level;
    ctx.optimal_iterations = iterations;
    // The thread budget is copied at install time, so a later change to ctx.thread_budget does not
    // affect an engine that is already installed.
    ctx.optimal_threads = ctx.thread_budget;
}

void install_engine(const engine_choice& choice, zelkpng::State& state, file_context& ctx) {
    if (choice.optimal)
        set_optimal_engine(choice.level, choice.iterations, state, ctx);
    else
        set_deflate_engine(choice.id, state, ctx);
}

void install_default_engine(zelkpng::State& state, file_context& ctx) { set_deflate_engine(engine_level0, state, ctx); }
