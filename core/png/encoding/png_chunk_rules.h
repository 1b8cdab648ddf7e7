// The rules a PNG's chunk list must keep before either PNG road takes the file: one table, each
// rule with the roads that apply it, and one check over the chunk walk. The files these rules
// refuse are those whose pixels decoders read differently (a repeated or late PLTE or tRNS, image
// data split by other chunks, a colour key of the wrong length, ...) or that rest on damaged
// chunks; a rewritten file would fix one reading of them, or carry the damage under a sound CRC.
// The animation's own rules (acTL, fcTL, fdAT, sequence numbers, frame rectangles) stay with the
// frame loader, the only reader of animations.
#pragma once

#include <cstddef>
#include <cstdint>

// The two roads a PNG can take: still images, and animations (read by the frame loader).
enum class png_road : uint8_t { still, animated };

// Where a road applies a rule: not at all, to the chunks up to and including the first IEND, or
// to every chunk of the data.
enum class chunk_scope : uint8_t { off, to_iend, whole };

enum class chunk_rule : uint8_t {
    none,                  // no rule broken
    broken_walk,           // a chunk reaches past the end of the data, or its type holds a zero byte
    type_not_letters,      // a chunk type that is not four ASCII letters
    chunk_too_long,        // a chunk longer than max_checked_chunk_length
    second_ihdr,           // an IHDR after the first chunk
    pixel_chunk_crc,       // a PLTE, tRNS, IDAT or IEND whose CRC does not match its bytes
    other_chunk_crc,       // any other chunk whose CRC does not match its bytes
    second_plte,           // a PLTE after another PLTE
    second_trns,           // a tRNS after another tRNS
    plte_after_idat,       // a PLTE after image data
    trns_after_idat,       // a tRNS after image data
    idat_not_consecutive,  // an IDAT after another chunk that followed image data
    key_wrong_length,      // a colour key not 2 bytes long (grey) or not 6 (truecolour)
    trns_before_plte,      // a palette image's tRNS before its PLTE
    trns_beyond_palette,   // a palette image's tRNS with more entries than the PLTE
    trns_with_alpha,       // a tRNS in an image with an alpha channel
};

// Longest chunk the animated road reads (the still road leaves long chunks to the decoder).
constexpr uint32_t max_checked_chunk_length = 8000000;

// The last rule of chunk_rule, for code that goes through them all.
constexpr chunk_rule last_chunk_rule = chunk_rule::trns_with_alpha;

// Where `road` applies `rule` (off for chunk_rule::none), and what the rule refuses, in words.
chunk_scope chunk_rule_scope(chunk_rule rule, png_road road);
const char* chunk_rule_text(chunk_rule rule);

// Walks the chunks of the PNG data `png` (signature included; `size` bytes) and returns the
// first rule that `road` applies and a chunk breaks, or chunk_rule::none. The colour type of the
// colour-key rules comes from IHDR when the data starts with a 13-byte IHDR; without one those
// rules do not apply. Only reads `png`.
chunk_rule first_broken_chunk_rule(const uint8_t* png, size_t size, png_road road);
