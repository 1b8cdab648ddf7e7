// Helpers of the still-PNG road's tests.
#include "still_test_support.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <utility>

#include "reference_codecs.h"
#include "test_support.h"

namespace still_test {
namespace {

// Appends v as four bytes, most significant first, which is how PNG stores chunk lengths, IHDR
// sizes and CRCs; for example, 13 becomes 00 00 00 0D.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Reads four bytes in big-endian order. The caller must make sure p has four readable bytes.
uint32_t get_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Gives the samples per pixel for PNG colour types 0, 2, 3, 4 and 6, where palette type 3 has one
// index sample. Types 1, 5 and anything above 6 give 0, so pack_row then writes only the row's
// filter byte.
int channels_of(uint8_t color_type) {
    static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
    return color_type <= 6 ? channels[color_type] : 0;
}

// One row of samples packed at the recipe's depth, preceded by filter type 0.
void pack_row(std::vector<uint8_t>& out, const png_recipe& recipe, uint32_t y, uint32_t x0, uint32_t dx) {
    // acc and bits are local to each call, so every row, and every row of an interlace pass,
    // starts on a byte boundary, as PNG requires.
    const int c = channels_of(recipe.color_type);
    out.push_back(0);
    uint32_t acc = 0, bits = 0;
    for (uint32_t x = x0; x < recipe.width; x += dx) {
        for (int k = 0; k < c; ++k) {
            // Samples are read row-major from the full-width array with c per pixel, so interlaced
            // passes read the same array by stepping x from x0 by dx.
            const uint16_t v = recipe.samples[(size_t(y) * recipe.width + x) * c + k];
            if (recipe.bit_depth == 16) {
                out.push_back(uint8_t(v >> 8));
                out.push_back(uint8_t(v));
            } else if (recipe.bit_depth == 8) {
                out.push_back(uint8_t(v));
            } else {
                // Depths 1, 2 and 4 shift samples in from the right, first sample highest, and a
                // byte is written once 8 bits have gathered; at depth 2, samples 3, 0, 1, 2 become
                // 11 00 01 10, which is 0xC6.
                acc = (acc << recipe.bit_depth) | v;
                bits += recipe.bit_depth;
                if (bits == 8) {
                    out.push_back(uint8_t(acc));
                    acc = bits = 0;
                }
            }
        }
    }
    // Pads a partial last byte with zero bits on the right; at depth 4 with a width of 3, the
    // third sample ends up in the high nibble of the last byte.
    if (bits) out.push_back(uint8_t(acc << (8 - bits)));
}

}  // namespace

// Decodes with the reference libpng decoder and moves its RGBA pixels into out. out is written
// only when decoding succeeds.
bool libpng_rgba(const std::vector<uint8_t>& png, rgba_image& out) {
    tavik_test::ReferenceImage decoded;
    if (!tavik_test::libpng_decode(png, false, decoded, 0)) return false;
    out.width = decoded.width;
    out.height = decoded.height;
    out.pixels = std::move(decoded.pixels);
    return true;
}

// The pictures are compared 4 bytes at a time. A pixel whose alpha is 0 in both images counts as
// equal whatever its colour, so encoders that change the colour under zero alpha still match. If
// given, where gets the reason for the first mismatch.
bool same_picture(const rgba_image& a, const rgba_image& b, std::string* where) {
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) {
        if (where) *where = "sizes differ";
        return false;
    }
    for (size_t i = 0; i < a.pixels.size(); i += 4) {
        const uint8_t* p = &a.pixels[i];
        const uint8_t* q = &b.pixels[i];
        if (p[3] == 0 && q[3] == 0) continue;
        if (std::memcmp(p, q, 4) != 0) {
            if (where) {
                std::ostringstream s;
                s << "pixel " << i / 4 << ": " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]) << "," << int(p[3])
                  << " vs " << int(q[0]) << "," << int(q[1]) << "," << int(q[2]) << "," << int(q[3]);
                *where = s.str();
            }
            return false;
        }
    }
    return true;
}

// Builds length, type, data and CRC. The CRC covers the type and data but not the length, and it
// assumes type is exactly 4 characters.
std::vector<uint8_t> chunk_bytes(const std::string& type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    put_be32(out, uint32_t(data.size()));
    const size_t type_at = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, uint32_t(crc32(0, out.data() + type_at, uInt(4 + data.size()))));
    return out;
}

// Writes the signature, then IHDR, extras with place 0, PLTE and tRNS if set, extras with place 1,
// a single IDAT, extras with place 2, and IEND. IHDR always gets compression and filter method 0.
std::vector<uint8_t> build_png(const png_recipe& recipe) {
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<uint8_t> png(signature, signature + 8);
    auto append = [&](const std::string& type, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> c = chunk_bytes(type, data);
        png.insert(png.end(), c.begin(), c.end());
    };
    auto extras = [&](int place) {
        for (const extra_chunk& c : recipe.chunks)
            if (c.place == place) append(c.type, c.data);
    };
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, recipe.width);
    put_be32(ihdr, recipe.height);
    ihdr.insert(ihdr.end(), {recipe.bit_depth, recipe.color_type, 0, 0, recipe.interlace});
    append("IHDR", ihdr);
    extras(0);
    if (!recipe.plte.empty()) append("PLTE", recipe.plte);
    if (!recipe.trns.empty()) append("tRNS", recipe.trns);
    extras(1);

    std::vector<uint8_t> scanlines;
    if (recipe.interlace == 0) {
        for (uint32_t y = 0; y < recipe.height; ++y) pack_row(scanlines, recipe, y, 0, 1);
    } else {
        // Adam7 (PNG standard, 8.2).
        static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
        static const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        // A pass that starts beyond the image is skipped, since PNG gives an empty pass neither
        // rows nor filter bytes. A 1 x 1 image writes only pass 0.
        for (int p = 0; p < 7; ++p) {
            if (recipe.width <= x0[p] || recipe.height <= y0[p]) continue;
            for (uint32_t y = y0[p]; y < recipe.height; y += dy[p]) pack_row(scanlines, recipe, y, x0[p], dx[p]);
        }
    }
    // The whole zlib stream at level 9 goes into one IDAT, trimmed to the size compress2 reports.
    uLongf size = compressBound(scanlines.size());
    std::vector<uint8_t> zdata(size);
    compress2(zdata.data(), &size, scanlines.data(), scanlines.size(), 9);
    zdata.resize(size);
    append("IDAT", zdata);
    extras(2);
    append("IEND", {});
    return png;
}

// Flips bit 0x10 of the first data byte, or of the first CRC byte when in_crc is set. nth counts
// matching chunks from 0, so 1 damages the second one. The vector is taken by value, so the
// caller's bytes stay as they were.
std::vector<uint8_t> damage_chunk(std::vector<uint8_t> png, const char* type, bool in_crc, int nth) {
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const size_t length = get_be32(&png[at]);
        // For a zero-length chunk, at + 8 is already the first CRC byte, so both choices damage
        // the CRC.
        if (std::memcmp(&png[at + 4], type, 4) == 0 && nth-- == 0) {
            png[in_crc ? at + 8 + length : at + 8] ^= 0x10;
            return png;
        }
        at += 12 + length;
    }
    ADD_FAILURE() << "no " << type << " chunk";
    return png;
}

// The walk starts past the 8-byte signature and needs 12 bytes for the length, type and CRC. A
// chunk whose length runs past the end is still listed before the walk stops, so a truncated last
// chunk shows up.
std::vector<std::string> chunk_types(const std::vector<uint8_t>& png) {
    std::vector<std::string> types;
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t length = get_be32(&png[at]);
        types.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
        if (length > png.size() - at - 12) break;
        at += 12 + size_t(length);
    }
    return types;
}

// Returns the data of the first chunk of that type. It returns empty when none is found before the
// end or before a chunk that overruns, so an empty chunk cannot be told apart from a missing one.
std::vector<uint8_t> chunk_data(const std::vector<uint8_t>& png, const std::string& type) {
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t length = get_be32(&png[at]);
        if (length > png.size() - at - 12) break;
        if (std::memcmp(&png[at + 4], type.data(), 4) == 0)
            return std::vector<uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + length);
        at += 12 + size_t(length);
    }
    return {};
}

// Reads fixed IHDR offsets: 8 bytes of signature and 8 of length and type put the depth at 24, the
// colour type at 25 and interlace at 28. Files too short give 0xFF, 0 and 0xFF.
uint8_t png_color_type(const std::vector<uint8_t>& png) { return png.size() > 25 ? png[25] : 0xFF; }
uint8_t png_bit_depth(const std::vector<uint8_t>& png) { return png.size() > 24 ? png[24] : 0; }
uint8_t png_interlace(const std::vector<uint8_t>& png) { return png.size() > 28 ? png[28] : 0xFF; }

// Builds iCCP chunk data: the keyword with its NUL, compression method 0, then the profile
// compressed with zlib. The grey profile uses a gamma 2.2 curve with a D50 white point. The first
// save call with a null buffer only reports the size needed.
std::vector<uint8_t> iccp_data(bool grey_profile) {
    cmsHPROFILE profile;
    if (grey_profile) {
        cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
        profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
        cmsFreeToneCurve(curve);
    } else {
        profile = cmsCreate_sRGBProfile();
    }
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> icc(size);
    cmsSaveProfileToMem(profile, icc.data(), &size);
    cmsCloseProfile(profile);
    const char name[] = "test profile";
    std::vector<uint8_t> data(name, name + sizeof name);  // with its NUL
    data.push_back(0);                                     // compression method
    uLongf zsize = compressBound(icc.size());
    std::vector<uint8_t> z(zsize);
    compress2(z.data(), &zsize, icc.data(), icc.size(), 9);
    data.insert(data.end(), z.begin(), z.begin() + zsize);
    return data;
}

// Wraps the path in single quotes for a POSIX shell, closing, escaping and reopening around each
// quote inside it, so it's becomes 'it'\''s'.
std::string quote(const std::string& path) {
    std::string q = "'";
    for (char c : path) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

int tavik(const std::string& arguments, const std::string& environment) {
    // Under the sanitizers a report ends the program with this status, so that it cannot pass for
    // a file's result.
    constexpr int sanitizer_report = 197;
    // ${...:-} keeps any sanitizer options already set and only adds the exit code.
    const std::string sanitizers = "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:exitcode=197\" UBSAN_OPTIONS=\"${UBSAN_OPTIONS:-}:exitcode=197\"";
    // environment is put before the command as shell assignments. stderr is discarded, and the
    // returned value is the shell's exit status, or -1 for a sanitizer report.
    const int status = tavik_test::run_shell(sanitizers + " " + environment + (environment.empty() ? "" : " ") +
                                             quote(tavik_test::tavik_binary()) + " " + arguments + " 2>/dev/null");
    return status == sanitizer_report ? -1 : status;
}

// Returns false if any group of 50 files exits nonzero. Each group overwrites the same log file,
// so only the output of failing groups is added to report.
bool pngcheck_accepts(const std::vector<std::string>& files, std::string* report) {
    bool ok = true;
    tavik_test::ScratchDir dir;
    // In groups, so that command lines stay short.
    for (size_t i = 0; i < files.size(); i += 50) {
        std::string command = "pngcheck -q";
        for (size_t k = i; k < files.size() && k < i + 50; ++k) command += " " + quote(files[k]);
        const std::string log = dir.file("pngcheck.txt");
        if (tavik_test::run_shell(command + " > " + quote(log) + " 2>&1") != 0) {
            ok = false;
            if (report) {
                std::ifstream in(log);
                *report += std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
    }
    return ok;
}

// The pairs go to a tab-separated file for the script. The script skips a pair whose first file
// Pillow cannot open, counts decode, size and pixel mismatches of the second file, and exits 1 if
// it counted any.
bool pillow_same_pictures(const std::vector<std::pair<std::string, std::string>>& pairs, std::string* report) {
    tavik_test::ScratchDir dir;
    const std::string list = dir.file("pairs.txt"), log = dir.file("pillow.txt");
    {
        std::ofstream out(list);
        for (const auto& p : pairs) out << p.first << '\t' << p.second << '\n';
    }
    // Pillow keeps the tRNS grey key of a 1-, 2- or 4-bit grey image at the file's depth while it
    // scales the samples to 8 bits, so such a key never matches; the key is scaled here (taken to
    // the depth's bits first, as libpng does with a key out of range).
    const std::string script =
        "import sys\n"
        "from PIL import Image\n"
        "Image.MAX_IMAGE_PIXELS = None\n"
        "bad = 0\n"
        "def rgba(path):\n"
        "    depth = open(path, 'rb').read(25)[24]\n"
        "    im = Image.open(path)\n"
        "    im.load()\n"
        "    key = im.info.get('transparency')\n"
        "    if im.mode in ('1', 'L') and isinstance(key, int) and depth < 8:\n"
        "        top = (1 << depth) - 1\n"
        "        key = (key & top) * 255 // top\n"
        "        im = im.convert('L')\n"
        "        alpha = im.point(lambda v: 0 if v == key else 255)\n"
        "        out = im.convert('RGBA')\n"
        "        out.putalpha(alpha)\n"
        "        return out\n"
        "    if im.mode in ('I', 'I;16', 'I;16B'):\n"
        "        im = im.point(lambda v: v / 257).convert('L')\n"
        "    return im.convert('RGBA')\n"
        "for line in open(sys.argv[1]):\n"
        "    a, b = line.rstrip('\\n').split('\\t')\n"
        "    try:\n"
        "        x = rgba(a)\n"
        "    except Exception:\n"
        "        continue  # Pillow cannot read the input: nothing to compare with\n"
        "    try:\n"
        "        y = rgba(b)\n"
        "    except Exception as e:\n"
        "        print('decode failed', b, e); bad += 1; continue\n"
        "    if x.size != y.size:\n"
        "        print('size differs', b); bad += 1; continue\n"
        "    px, py = x.tobytes(), y.tobytes()\n"
        "    for i in range(0, len(px), 4):\n"
        "        if px[i + 3] == 0 and py[i + 3] == 0: continue\n"
        "        if px[i:i + 4] != py[i:i + 4]:\n"
        "            print('pixel', i // 4, 'differs', b); bad += 1; break\n"
        "sys.exit(1 if bad else 0)\n";
    const std::string script_path = dir.file("compare.py");
    {
        std::ofstream out(script_path);
        out << script;
    }
    // Success means only that the script exited with status 0. Its printed lines reach report only
    // on failure.
    const bool ok = tavik_test::run_shell("/usr/bin/python3 " + quote(script_path) + " " + quote(list) + " > " +
                                          quote(log) + " 2>&1") == 0;
    if (!ok && report) {
        std::ifstream in(log);
        *report += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return ok;
}

// Keeps the corpus entries whose format is "png", with their path, malformed flag and bytes.
std::vector<corpus_png> corpus_png_files() {
    std::vector<corpus_png> files;
    for (const tavik_test::CorpusEntry& e : tavik_test::corpus_index())
        if (e.format == "png") files.push_back({e.path, e.malformed, e.bytes});
    return files;
}

}  // namespace still_test
