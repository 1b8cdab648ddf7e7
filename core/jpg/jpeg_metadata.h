// Metadata of a re-encoded JPEG: the APPn segments of the source are recognised by their
// signatures (Exif, XMP and extended XMP, ICC_PROFILE chunks, Adobe APP14) and handed to the
// encoder's four metadata strings according to the strip level; other segments travel as raw
// segments behind a carried one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_context.h"

namespace jpgenc {
struct EncodeSettings;
}

// One saved APPn segment: its marker code (0xE0..0xEF) and its data after the length field.
// The data belongs to whoever saved the segment (usually a libjpeg decompressor).
struct jpeg_segment {
    int marker;
    const uint8_t* data;
    size_t length;
};

// Largest XMP packet and Exif payload the encoder writes into one APP1 segment.
constexpr size_t max_xmp_payload = 65504;
constexpr size_t max_exif_payload = 65527;

// ---------------------------------------------------------------------------------------------
// ICC profiles (ICC.1, Annex B.4: "ICC_PROFILE\0", sequence number from 1, chunk count, bytes).

// One chunk of a profile: its bytes after the 14-byte header and its sequence number.
struct icc_piece {
    const uint8_t* data;
    size_t size;
    int32_t sequence;
};

// Orders icc_piece records by sequence number (for qsort).
int compare_icc_pieces(const void* a, const void* b);

enum class icc_chunks {
    absent,    // no ICC_PROFILE chunk at all
    complete,  // chunks 1..n, each once, with n bytes of profile in total above zero
    broken,    // anything else: the chunks cannot be put together
};

// Puts the profile together from the ICC_PROFILE chunks among `segments`, in whatever order
// they stand. `profile` is filled only for icc_chunks::complete.
icc_chunks reassemble_icc_profile(const std::vector<jpeg_segment>& segments, std::string* profile);

// ---------------------------------------------------------------------------------------------
// Carry-over.

// Appends `length` bytes to *destination when it is still empty and returns true; otherwise
// leaves it and returns false (the first Exif segment and the first XMP packet win).
bool append_metadata_string(const uint8_t* payload, size_t length, std::string* destination);

// Reassembly of an extended XMP packet (Adobe XMP, storage in files: extended XMP in JPEG) from its APP1
// pieces: 32-byte GUID (upper-case hexadecimal MD5 of the whole extension), full length,
// offset of the piece, bytes.
struct extended_xmp_state {
    std::string* main_packet = nullptr;  // the XMP main packet (names the extension's GUID)
    std::string extension;               // the reassembled extension
    const uint8_t* guid = nullptr;       // GUID of the first piece seen (32 bytes)
    uint64_t received = 0;               // piece bytes copied so far
    uint64_t available = 0;              // piece bytes present in the whole file
    bool accepted = false;               // the last piece completed a verified extension
};

// Takes one piece (the payload after the extended-XMP signature). Returns false when the
// piece is refused; `accepted` is true only right after the piece that completes an extension
// whose MD5 equals its GUID and whose main packet names that GUID.
bool collect_extended_xmp(const uint8_t* payload, size_t length, extended_xmp_state* state);

// Where the carried metadata goes besides the strip rules.
struct carry_target {
    // Components the encoder writes (1 or 3): an Adobe segment copied into three-component
    // output says YCbCr.
    int output_components = 3;
    // The MPF segment to carry when the data after the end of the picture is kept: it travels
    // whatever the strip rules say (as the last raw segment), and no other MPF segment does.
    const jpeg_segment* mpf = nullptr;
};

enum class carry_outcome {
    done,
    profile_broken,  // an ICC profile was to be kept but its chunks do not reassemble
    xmp_too_large,   // the XMP packet with its extension does not fit one APP1 segment
};

// Fills settings.exif, xmp, iccp and app_markers (emptied first) from `segments` (file order)
// by ctx.strip (0 or 1), keep_icc, keep_exif and to_srgb. Anything but carry_outcome::done
// leaves all four strings empty; the file cannot then be re-encoded with what it asks to keep.
carry_outcome carry_jpeg_metadata(const std::vector<jpeg_segment>& segments,
                                  jpgenc::EncodeSettings& settings, const file_context& ctx,
                                  const carry_target& target);
