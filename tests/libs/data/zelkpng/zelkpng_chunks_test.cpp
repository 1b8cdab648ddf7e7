// Chunk accessors and appenders, checked against system zlib's CRC-32.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "test_support.h"
#include "zelkpng.h"

using namespace zelkpng;

TEST(ZelkpngChunks, IendIsTheStandardTwelveBytes) {
    ByteBuffer buffer;
    // A zero length with a null data pointer is accepted.
    ASSERT_EQ(chunk_write(buffer, 0, "IEND", nullptr), kOk);
    // The last four bytes are the CRC of the four type bytes alone, since the data is empty.
    const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 174, 66, 96, 130};
    ASSERT_EQ(buffer.size, 12u);
    EXPECT_EQ(std::memcmp(buffer.data, iend, 12), 0);
    byte_buffer_release(buffer);
}

TEST(ZelkpngChunks, WriteMatchesZlibCrcAndAccessorsReadIt) {
    ByteBuffer buffer;
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(chunk_write(buffer, 5, "bKGD", data), kOk);
    ASSERT_EQ(chunk_write(buffer, 0, "IDAT", nullptr), kOk);
    // 29 = 12 + 5 for bKGD plus 12 for the empty IDAT, laid back to back with no padding.
    ASSERT_EQ(buffer.size, 29u);
    const uint8_t* c = buffer.data;
    EXPECT_EQ(chunk_data_length(c), 5u);
    char type[5];
    chunk_type_text(type, c);
    EXPECT_STREQ(type, "bKGD");
    // A lowercase first type letter marks an ancillary chunk, so bKGD is ancillary and IDAT, all
    // uppercase, is not.
    EXPECT_TRUE(chunk_is_ancillary(c));
    EXPECT_EQ(std::memcmp(chunk_payload(c), data, 5), 0);
    // The CRC covers 9 bytes from offset 4 (type plus data) and is stored big-endian at offsets 13
    // to 16, so c[13] holds its top byte and c[16] its low byte.
    uLong crc = crc32(0, c + 4, 9);
    EXPECT_EQ(c[13], uint8_t(crc >> 24));
    EXPECT_EQ(c[16], uint8_t(crc));
    EXPECT_FALSE(chunk_crc_mismatch(c));
    const uint8_t* next = chunk_after_const(c);
    EXPECT_TRUE(chunk_type_is(next, "IDAT"));
    // A prefix of the type does not match.
    EXPECT_FALSE(chunk_type_is(next, "IDA"));
    EXPECT_FALSE(chunk_is_ancillary(next));

    // Offset 9 is the second data byte; flipping one bit there breaks the stored CRC until
    // chunk_crc_write recomputes it in place.
    buffer.data[9] ^= 1;
    EXPECT_TRUE(chunk_crc_mismatch(buffer.data));
    chunk_crc_write(buffer.data);
    EXPECT_FALSE(chunk_crc_mismatch(buffer.data));
    byte_buffer_release(buffer);
}

TEST(ZelkpngChunks, AppendChunkRunCopiesWholeChunks) {
    ByteBuffer run;
    const uint8_t data[5] = {9, 8, 7, 6, 5};
    ASSERT_EQ(chunk_write(run, 5, "tEXt", data), kOk);
    ASSERT_EQ(chunk_write(run, 0, "zzZz", nullptr), kOk);
    ByteBuffer out;
    // A null, empty run appends nothing and succeeds.
    ASSERT_EQ(append_chunk_run(out, nullptr, 0), kOk);
    EXPECT_EQ(out.size, 0u);
    ASSERT_EQ(append_chunk_run(out, run.data, run.size), kOk);
    ASSERT_EQ(out.size, 29u);
    EXPECT_EQ(std::memcmp(out.data, run.data, 29), 0);
    // A run whose last chunk reaches past its end is refused, and nothing of that chunk is copied.
    EXPECT_NE(append_chunk_run(out, run.data, run.size - 1), kOk);
    // The 17-byte tEXt chunk before the cut-off chunk was still appended, so complete chunks ahead
    // of the bad one stay in out.
    EXPECT_EQ(out.size, 29u + 17u);
    byte_buffer_release(out);
    byte_buffer_release(run);
}

TEST(ZelkpngChunks, ChunkWriteRefusesLengthsOfTwoToThe31) {
    ByteBuffer buffer;
    // 0x80000000 is 2^31, one past the largest length PNG allows; the call fails before writing
    // anything.
    EXPECT_EQ(chunk_write(buffer, 0x80000000u, "IDAT", nullptr), kSizeOverflow);
    EXPECT_EQ(buffer.size, 0u);
}

TEST(ZelkpngChunks, ChunkAppendCopy) {
    uint8_t* data = nullptr;
    size_t size = 0;
    // A 13-byte chunk: length 1, type abcd, one data byte 42 and four CRC bytes.
    uint8_t chunk[13] = {0, 0, 0, 1, 'a', 'b', 'c', 'd', 42, 0, 0, 0, 0};
    ASSERT_EQ(chunk_append_copy(&data, &size, chunk), kOk);
    ASSERT_EQ(chunk_append_copy(&data, &size, chunk), kOk);
    ASSERT_EQ(size, 26u);
    // The second copy starts at offset 13, so its data byte is at 13 + 8 = 21.
    EXPECT_EQ(data[21], 42);
    std::free(data);
}

TEST(ZelkpngFiles, ReadAndWriteWholeFiles) {
    tavik_test::ScratchDir dir;
    std::vector<uint8_t> bytes = {1, 2, 3};
    // A failed read also empties the vector, which held three bytes before.
    EXPECT_FALSE(read_file_bytes(bytes, dir.file("missing")));
    EXPECT_TRUE(bytes.empty());

    ASSERT_TRUE(write_file_bytes({}, dir.file("empty")));
    bytes = {7};
    EXPECT_TRUE(read_file_bytes(bytes, dir.file("empty")));
    EXPECT_TRUE(bytes.empty());

    std::vector<uint8_t> content(100000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7);
    ASSERT_TRUE(write_file_bytes(content, dir.file("f")));
    EXPECT_TRUE(read_file_bytes(bytes, dir.file("f")));
    EXPECT_EQ(bytes, content);
    ASSERT_TRUE(write_file_bytes({}, dir.file("f")));  // an existing file becomes empty
    EXPECT_TRUE(tavik_test::read_all(dir.file("f")).empty());

    ASSERT_TRUE(write_png_with_signature({5}, dir.file("s")));
    // The first eight bytes are the PNG signature, then the single data byte given.
    EXPECT_EQ(tavik_test::read_all(dir.file("s")), (std::vector<uint8_t>{137, 80, 78, 71, 13, 10, 26, 10, 5}));
    EXPECT_FALSE(write_file_bytes(content, dir.file("no/such/dir")));

    // A directory opens but cannot be read in full: a failure, not a zero-filled buffer.
    EXPECT_FALSE(read_file_bytes(bytes, dir.path()));
    EXPECT_TRUE(bytes.empty());

    uint8_t* loaded = nullptr;
    // size starts at 1 so the test can see the load set it to 0 for an empty file.
    size_t size = 1;
    EXPECT_EQ(load_file_stdio(&loaded, &size, dir.file("empty").c_str()), kOk);
    EXPECT_EQ(size, 0u);
    std::free(loaded);
    EXPECT_EQ(load_file_stdio(&loaded, &size, dir.file("missing").c_str()), kFileError);
    std::free(loaded);
    EXPECT_EQ(load_file_stdio(&loaded, &size, dir.file("s").c_str()), kOk);
    EXPECT_EQ(size, 9u);
    std::free(loaded);
}
