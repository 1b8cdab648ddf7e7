// The segments around the entropy-coded data (ITU-T T.81 B.2): SOI, the metadata segments (raw
// segments, Exif APP1, ICC profile APP2 chunks, XMP APP1) with their size limits, DQT, SOF0, DHT,
// SOS and EOI. Each writer reserves exactly its segment from the sink and fills it.
#include <cstring>

#include "jpgenc_encoder.h"
#include "jpgenc_quant_tables.h"

namespace jpgenc {
namespace {

// A segment's length field is 16-bit and counts its own two bytes, so the length of identifier
// plus payplus two may not pass 65535.
constexpr size_t kMaxSegmentLength = 65535;
constexpr char kExifId[] = "Exif\0";                         // 6 bytes with the two zeros
constexpr size_t kExifIdSize = 6;
constexpr char kIccId[] = "ICC_PROFILE";                     // 12 bytes with its zero
constexpr size_t kIccIdSize = 12;
// The chunk payload is the segment limit less the length field (2), the identifier with its zero
// (12) and the sequence and count bytes (2).
constexpr size_t kIccChunkPayload = kMaxSegmentLength - 2 - kIccIdSize - 2;  // 65,519
// The chunk count travels in one byte, so a profile is refused beyond 255 full chunks (255 * 65519
// bytes).
constexpr size_t kMaxIccChunks = 255;
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // main packet namespace, 29 bytes with zero
constexpr size_t kXmpIdSize = 29;
// The size constants include the terminating zeros; kExifId has an explicit zero plus the implicit
// one, which gives its 6 bytes.
static_assert(sizeof(kXmpId) == kXmpIdSize && sizeof(kIccId) == kIccIdSize && sizeof(kExifId) == kExifIdSize);

// The put helpers never check bounds; every writer first reserves exactly the bytes it then puts,
// so bw.pos stays inside the reserved span.
inline void Put8(BitWriter& bw, uint32_t v) { bw.buf[bw.pos++] = static_cast<uint8_t>(v); }
inline void Put16(BitWriter& bw, uint32_t v) {
    Put8(bw, v >> 8);
    Put8(bw, v & 0xFF);
}
inline void PutBytes(BitWriter& bw, const void* data, size_t n) {
    if (n == 0) return;
    std::memcpy(bw.buf + bw.pos, data, n);
    bw.pos += n;
}

}  // namespace

// Hands the sink the bytes used so far (bw.pos) with the new size, then restarts pos at 0 for the
// buffer it returns. A failure discards the output and clears ok, so every later writer returns
// without writing.
bool Encoder::ReserveSegment(size_t size) {
    if (!ok) return false;
    if (!bw.sink->ReserveOutput(bw.pos, size, &bw.buf)) {
        bw.sink->DiscardOutput();
        ok = false;
        bw.pos = 0;
        return false;
    }
    bw.pos = 0;
    return true;
}

void Encoder::WriteSoi() {
    // SOI is a bare two-byte marker with no length field.
    if (!ReserveSegment(2)) return;
    Put16(bw, 0xFFD8);
}

bool Encoder::WriteRawMarkers(const std::string& data) {
    // Raw markers are copied verbatim, so the caller's string must already hold complete segments.
    // Empty input writes nothing and counts as success.
    if (data.empty()) return true;
    if (!ReserveSegment(data.size())) return false;
    PutBytes(bw, data.data(), data.size());
    return true;
}

// APP1 with an identifier and a payload; refused (writing nothing) beyond the segment limit.
bool Encoder::WriteApp1Segment(const char* id, size_t id_size, const std::string& data) {
    if (data.empty()) return true;
    const size_t n = data.size();
    // The length field covers itself, the identifier and the payload. For example, an Exif payload
    // of 65527 bytes gives 65527 + 2 + 6 = 65535, the largest accepted. The reservation adds 2 for
    // the marker.
    if (n + 2 + id_size > kMaxSegmentLength) return false;
    if (!ReserveSegment(n + 4 + id_size)) return false;
    Put16(bw, 0xFFE1);
    Put16(bw, static_cast<uint32_t>(n + 2 + id_size));
    PutBytes(bw, id, id_size);
    PutBytes(bw, data.data(), n);
    return true;
}

bool Encoder::WriteExifSegment(const std::string& data) { return WriteApp1Segment(kExifId, kExifIdSize, data); }

bool Encoder::WriteIccSegments(const std::string& data) {
    if (data.empty()) return true;
    const size_t n = data.size();
    // Too large a profile is refused before any chunk is written.
    if (n > kMaxIccChunks * kIccChunkPayload) return false;
    if (!ok) return false;
    // Ceiling division: n = 70000 gives two chunks, of 65519 and 4481 bytes.
    const size_t count = (n + kIccChunkPayload - 1) / kIccChunkPayload;
    size_t offset = 0;
    for (size_t seq = 1; seq <= count; ++seq) {
        const size_t p = n - offset < kIccChunkPayload ? n - offset : kIccChunkPayload;
        // A failed reservation partway through returns false after earlier chunks went to the
        // sink; ReserveSegment has then cleared ok.
        if (!ReserveSegment(p + 4 + kIccIdSize + 2)) return false;
        Put16(bw, 0xFFE2);
        Put16(bw, static_cast<uint32_t>(p + 2 + kIccIdSize + 2));
        PutBytes(bw, kIccId, kIccIdSize);
        // Sequence numbers start at 1, and the total count follows, both one byte.
        Put8(bw, static_cast<uint32_t>(seq));
        Put8(bw, static_cast<uint32_t>(count));
        PutBytes(bw, data.data() + offset, p);
        offset += p;
    }
    return true;
}

bool Encoder::WriteXmpSegment(const std::string& data) { return WriteApp1Segment(kXmpId, kXmpIdSize, data); }

void Encoder::WriteQuantTables() {
    // Greyscale writes only table 0; colour writes luma 0 and chroma 1. Each table is one
    // precision/id byte (8-bit precision, id t) plus 64 entries, hence 65.
    const int nb_tables = nb_comps == 1 ? 1 : 2;
    const uint32_t length = 2 + 65 * nb_tables;
    if (!ReserveSegment(2 + length)) return;
    Put16(bw, 0xFFDB);
    Put16(bw, length);
    for (int t = 0; t < nb_tables; ++t) {
        Put8(bw, static_cast<uint32_t>(t));
        // DQT lists entries in zigzag order while quantizers keep natural order, so position k
        // reads natural index kZigzag[k].
        for (int k = 0; k < 64; ++k) Put8(bw, quantizers[t].quant[kZigzag[k]]);
    }
}

void Encoder::WriteFrameHeader() {
    // 8 = length (2) + precision (1) + height (2) + width (2) + component count (1); each
    // component adds id, sampling byte and table index.
    const uint32_t length = 8 + 3 * nb_comps;
    if (!ReserveSegment(2 + length)) return;
    Put16(bw, 0xFFC0);
    Put16(bw, length);
    Put8(bw, 8);
    Put16(bw, static_cast<uint32_t>(H));
    Put16(bw, static_cast<uint32_t>(W));
    Put8(bw, static_cast<uint32_t>(nb_comps));
    for (int k = 0; k < nb_comps; ++k) {
        // Component ids are 1-based; quant_idx[k] names the DQT table written above.
        Put8(bw, static_cast<uint32_t>(k + 1));
        Put8(bw, sampling[k]);
        Put8(bw, static_cast<uint32_t>(quant_idx[k]));
    }
}

void Encoder::WriteHuffmanTables() {
    if (!ok) return;
    // The codes are built first so that huffman_tables holds the specs emitted below.
    BuildHuffmanCodes(false);
    const int nb_sets = nb_comps == 1 ? 1 : 2;
    for (int set = 0; set < nb_sets; ++set) {
        for (int t = 0; t < 2; ++t) {  // DC then AC of the set
            // Index 2 * t + set puts DC tables at 0 and 1 and AC tables at 2 and 3.
            const HuffmanTableSpec* table = huffman_tables[2 * t + set];
            uint32_t m = 0;
            // m is the number of symbol values, the sum of the 16 per-length counts; the length is
            // 2 + 1 (class/id) + 16 + m.
            for (int i = 0; i < 16; ++i) m += table->counts[i];
            if (!ReserveSegment(2 + 19 + m)) return;
            Put16(bw, 0xFFC4);
            Put16(bw, 19 + m);
            // Table class (0 DC, 1 AC) goes in the high nibble and destination id in the low one.
            Put8(bw, static_cast<uint32_t>(t << 4 | set));
            PutBytes(bw, table->counts, 16);
            PutBytes(bw, table->values, m);
        }
    }
}

void Encoder::WriteScanHeader() {
    // 6 = length (2) + component count (1) + the three closing bytes; each component adds id and
    // selector byte.
    const uint32_t length = 6 + 2 * nb_comps;
    if (!ReserveSegment(2 + length)) return;
    Put16(bw, 0xFFDA);
    Put16(bw, length);
    Put8(bw, static_cast<uint32_t>(nb_comps));
    for (int k = 0; k < nb_comps; ++k) {
        Put8(bw, static_cast<uint32_t>(k + 1));
        // Multiplying by 0x11 copies the index into both nibbles, so the DC and AC Huffman
        // selectors equal the component's quantisation table index, e.g. 1 gives 0x11.
        Put8(bw, static_cast<uint32_t>(quant_idx[k] * 0x11));
    }
    // Ss = 0, Se = 63, Ah/Al = 0: one sequential scan over the whole spectrum.
    Put8(bw, 0);
    Put8(bw, 63);
    Put8(bw, 0);
}

void Encoder::WriteEoi() {
    // Up to three pending bytes plus the padded one, each possibly stuffed, then FF D9.
    if (!ReserveSegment(8 + 2)) return;
    // Flushing follows the reservation because pos was reset to the start of the new buffer.
    FlushBits(bw);
    Put16(bw, 0xFFD9);
}

}  // namespace jpgenc
