// Recognising and carrying the APPn segments of a re-encoded JPEG.
#include "jpg/jpeg_metadata.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "byte_order.h"
#include "jpg/exif_fields.h"
#include "jpg/jpeg_trailer.h"
#include "jpgenc.h"
#include "md5sum.h"

namespace {

constexpr int app1 = 0xE1;
constexpr int app2 = 0xE2;
constexpr int app14 = 0xEE;

constexpr char icc_signature[] = "ICC_PROFILE";   // with its NUL: 12 bytes
constexpr size_t icc_header = 14;                 // signature, sequence number, chunk count
constexpr char xmp_signature[] = "http://ns.adobe.com/xap/1.0/";             // 29 with NUL
constexpr char xmp_extension_signature[] = "http://ns.adobe.com/xmp/extension/";  // 35
constexpr uint8_t exif_signature_bytes[6] = {'E', 'x', 'i', 'f', 0, 0};

// Extended XMP piece after its signature: GUID (32), full length (4), offset (4), bytes.
constexpr size_t xmp_guid_length = 32;
constexpr size_t xmp_piece_header = 40;
// How a main packet names its extension: as an attribute in either quote, or as an element
// (RDF/XML allows each; exiftool writes the element).
constexpr const char* has_extended_xmp[] = {"xmpNote:HasExtendedXMP=\"", "xmpNote:HasExtendedXMP='",
                                            "<xmpNote:HasExtendedXMP>"};

// Adobe APP14 (Adobe Technical Note 5116): "Adobe", version, two flag words, transform.
constexpr size_t adobe_length = 12;
constexpr size_t adobe_transform = 11;
constexpr uint8_t adobe_transform_ycbcr = 1;

using metadata_callback = bool (*)(const uint8_t* payload, size_t length, void* destination);

// One row of the carry-over table: a segment matches when it has this marker and its data is
// longer than the signature (NUL included) and begins with it.
struct metadata_rule {
    int32_t marker;
    const uint8_t* signature;
    size_t signature_length;
    void* destination;
    metadata_callback callback;  // null: recognised, nothing stored
};

bool append_to_string(const uint8_t* payload, size_t length, void* destination) {
    return append_metadata_string(payload, length, static_cast<std::string*>(destination));
}

bool collect_extension(const uint8_t* payload, size_t length, void* destination) {
    return collect_extended_xmp(payload, length, static_cast<extended_xmp_state*>(destination));
}

const uint8_t* bytes_of(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

bool matches(const jpeg_segment& s, const metadata_rule& rule) {
    return s.marker == rule.marker && s.length > rule.signature_length &&
           std::memcmp(s.data, rule.signature, rule.signature_length) == 0;
}

bool is_icc_chunk(const jpeg_segment& s) {
    return s.marker == app2 && s.length >= icc_header &&
           std::memcmp(s.data, icc_signature, sizeof icc_signature) == 0;
}

// A segment as it stands in a file: marker, length (data + 2), data.
void append_raw_segment(std::string& out, int marker, const uint8_t* data, size_t length) {
    const size_t field = length + 2;
    out.push_back(char(0xFF));
    out.push_back(char(marker));
    out.push_back(char(field >> 8));
    out.push_back(char(field & 0xFF));
    out.append(reinterpret_cast<const char*>(data), length);
}

// An Adobe segment copied into YCbCr output must say YCbCr: with transform 0 (RGB or CMYK) or
// 2 (YCCK) a decoder would read the new data in the wrong colour space.
void append_adobe_segment(std::string& out, const jpeg_segment& s, int output_components) {
    const size_t start = out.size();
    append_raw_segment(out, s.marker, s.data, s.length);
    if (output_components == 3 && s.length >= adobe_length && std::memcmp(s.data, "Adobe", 5) == 0) {
        out[start + 4 + adobe_transform] = char(adobe_transform_ycbcr);
    }
}

// Piece bytes of every extended-XMP segment of the file: no declared length above it can be
// completed, so none is allocated.
uint64_t extension_bytes_present(const std::vector<jpeg_segment>& segments,
                                 const metadata_rule& rule) {
    uint64_t total = 0;
    for (const jpeg_segment& s : segments) {
        if (!matches(s, rule)) continue;
        size_t payload = s.length - rule.signature_length;
        if (payload >= xmp_piece_header) total += payload - xmp_piece_header;
    }
    return total;
}

// True when the main packet names `guid` (32 bytes) as its extension, with at least one more
// character (the closing quote or tag) after it.
bool names_extension(const std::string& main_packet, const uint8_t* guid) {
    for (const char* form : has_extended_xmp) {
        const size_t at = main_packet.find(form);
        if (at == std::string::npos) continue;
        const size_t named = at + std::strlen(form);
        if (main_packet.size() - named < xmp_guid_length + 1) continue;
        if (std::memcmp(main_packet.data() + named, guid, xmp_guid_length) == 0) return true;
    }
    return false;
}

}  // namespace

int compare_icc_pieces(const void* a, const void* b) {
    return static_cast<const icc_piece*>(a)->sequence - static_cast<const icc_piece*>(b)->sequence;
}

icc_chunks reassemble_icc_profile(const std::vector<jpeg_segment>& segments, std::string* profile) {
    std::vector<icc_piece> pieces;
    bool seen[256] = {};
    int count = 0;
    for (const jpeg_segment& s : segments) {
        if (!is_icc_chunk(s)) continue;
        const int sequence = s.data[12], n = s.data[13];
        if (n == 0 || sequence == 0 || sequence > n) return icc_chunks::broken;
        if (count != 0 && n != count) return icc_chunks::broken;
        if (seen[sequence]) return icc_chunks::broken;
        count = n;
        seen[sequence] = true;
        pieces.push_back({s.data + icc_header, s.length - icc_header, sequence});
    }
    if (pieces.empty()) return icc_chunks::absent;
    if (int(pieces.size()) != count) return icc_chunks::broken;  // a chunk is missing
    std::qsort(pieces.data(), pieces.size(), sizeof(icc_piece), compare_icc_pieces);
    size_t total = 0;
    for (const icc_piece& p : pieces) total += p.size;
    if (total == 0) return icc_chunks::broken;
    std::string assembled;
    try {
        assembled.reserve(total);
    } catch (const std::bad_alloc&) {
        return icc_chunks::broken;
    }
    for (const icc_piece& p : pieces) assembled.append(reinterpret_cast<const char*>(p.data), p.size);
    if (profile != nullptr) *profile = std::move(assembled);
    return icc_chunks::complete;
}

bool append_metadata_string(const uint8_t* payload, size_t length, std::string* destination) {
    if (!destination->empty()) return false;
    destination->assign(reinterpret_cast<const char*>(payload), length);
    return true;
}

bool collect_extended_xmp(const uint8_t* payload, size_t length, extended_xmp_state* state) {
    state->accepted = false;
    if (length < xmp_piece_header) return false;
    if (state->guid == nullptr) {
        state->guid = payload;
    } else if (std::memcmp(payload, state->guid, xmp_guid_length) != 0) {
        return false;
    }
    const uint64_t total = read_be32(payload + 32);
    const uint64_t offset = read_be32(payload + 36);
    const uint64_t size = length - xmp_piece_header;
    if (state->extension.empty()) {
        // The declared length comes from the file: it sizes nothing that the file's own pieces
        // could not fill.
        if (total > state->available) return false;
        try {
            state->extension.assign(size_t(total), '\0');
        } catch (const std::bad_alloc&) {
            return false;
        }
    } else if (state->extension.size() != total) {
        return false;
    }
    if (size > total || offset + size > total) return false;
    std::memcpy(&state->extension[size_t(offset)], payload + xmp_piece_header, size_t(size));
    state->received += size;
    if (state->received > total) return false;
    if (state->received < total) return true;

    if (jpgenc::Md5HexUpper(state->extension) !=
        std::string(reinterpret_cast<const char*>(state->guid), xmp_guid_length)) {
        return false;
    }
    if (state->main_packet == nullptr || !names_extension(*state->main_packet, state->guid)) return false;
    state->accepted = true;
    return true;
}

carry_outcome carry_jpeg_metadata(const std::vector<jpeg_segment>& segments,
                                  jpgenc::EncodeSettings& settings, const file_context& ctx,
                                  const carry_target& target) {
    settings.ClearMetadata();
    auto abandon = [&settings](carry_outcome why) {
        settings.ClearMetadata();
        return why;
    };

    if (ctx.keep_icc) {
        icc_chunks found = reassemble_icc_profile(segments, &settings.iccp);
        if (found == icc_chunks::broken) return abandon(carry_outcome::profile_broken);
    }

    extended_xmp_state extension;
    extension.main_packet = &settings.xmp;
    const metadata_rule rules[] = {
        {app1, exif_signature_bytes, sizeof exif_signature_bytes, &settings.exif, append_to_string},
        {app1, bytes_of(xmp_signature), sizeof xmp_signature, &settings.xmp, append_to_string},
        {app1, bytes_of(xmp_extension_signature), sizeof xmp_extension_signature, &extension,
         collect_extension},
        {app2, bytes_of(icc_signature), sizeof icc_signature, nullptr, nullptr},
    };
    const metadata_rule& exif_rule = rules[0];
    extension.available = extension_bytes_present(segments, rules[2]);

    bool carry_on = false;  // the segment before was carried: what follows it belongs to it
    for (const jpeg_segment& s : segments) {
        if (target.mpf != nullptr && s.marker == app2 && is_mpf_segment(s.data, s.length)) continue;
        if (s.marker == app1 || s.marker == app2) {
            const metadata_rule* rule = nullptr;
            for (const metadata_rule& r : rules) {
                if (matches(s, r)) {
                    rule = &r;
                    break;
                }
            }
            if (rule != nullptr) {
                const uint8_t* payload = s.data + rule->signature_length;
                const size_t length = s.length - rule->signature_length;
                if (ctx.strip == strip_keep) {
                    if (rule->callback != nullptr) rule->callback(payload, length, rule->destination);
                    carry_on = true;
                } else {
                    carry_on = false;
                    const int orientation = exif_orientation_value(s.data, s.length);
                    if (rule == &exif_rule && ctx.keep_exif && orientation >= 2 && orientation <= 8) {
                        rule->callback(payload, length, rule->destination);
                        carry_on = true;
                    }
                }
                continue;
            }
        }
        if (s.marker == app14) {
            if (ctx.to_srgb && !carry_on) continue;
            append_adobe_segment(settings.app_markers, s, target.output_components);
            carry_on = true;
            continue;
        }
        if (!carry_on) continue;
        append_raw_segment(settings.app_markers, s.marker, s.data, s.length);
    }
    if (target.mpf != nullptr) {
        append_raw_segment(settings.app_markers, target.mpf->marker, target.mpf->data, target.mpf->length);
    }
    if (extension.accepted) settings.xmp += extension.extension;
    if (settings.xmp.size() > max_xmp_payload) return abandon(carry_outcome::xmp_too_large);
    return carry_outcome::done;
}
