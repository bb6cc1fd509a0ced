// The archive writer against bytes written out from the format: blocks, file headers and
// where one block ends and the next begins.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/store/archive.h"
#include "database/store/archive_format.h"
#include "database/store/archive_support.h"
#include "database/store/store_dir.h"
#include "database/store/symbols.h"
#include "lib/log.h"

namespace {

// Seeded Mersenne Twister bytes: the same for a given seed, and incompressible, so blocks of them
// stay raw.
Bytes noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n, '\0');
    for (char &c : b)
        c = static_cast<char>(rng());
    return b;
}

// A text that LZ4 shrinks: repeated call-like records.
Bytes records(size_t n) {
    // Repeats short records and cuts the result to exactly `n` bytes, for example `records(4096)`
    // for a 4096-byte input.
    Bytes b;
    for (uint32_t i = 0; b.size() < n; i++)
        b += "rec" + std::to_string(i % 97) + "|org.app.Main|run|";
    b.resize(n);
    return b;
}

// The entries every archive ends with: the four symbol files of a new store.
Bytes symbol_tail() {
    // Reads each symbol file as it is now, in the fixed order thread, class, method, key that the
    // writer must follow.
    Bytes tail;
    for (uint32_t type : {SYM_THREAD, SYM_CLASS, SYM_METHOD, SYM_KEY})
        tail += file_entry(symbols_path(type), read_file(symbols_path(type)));
    return tail;
}

class ArchiveWriter : public StoreDir {
protected:
    // Creates the four symbol files, because `archive_file` fails without them.
    void SetUp() override {
        StoreDir::SetUp();
        ASSERT_EQ(sys_mkdirs("storage.db/symbols"), 0);
        for (uint32_t type : {SYM_THREAD, SYM_CLASS, SYM_METHOD, SYM_KEY})
            ASSERT_EQ(symbols_create(type), 0);
        ASSERT_EQ(archive_ctx_init(&ctx_, 0, 0), 0);
    }
    void TearDown() override {
        archive_ctx_free(&ctx_);
        StoreDir::TearDown();
    }
    // Writes the file, then lists it with its current size and marks it as not yet archived.
    void add(const std::string &path, const Bytes &content) {
        write_file(path, content);
        ctx_.entries.push_back({path, content.size(), ARCHIVE_UNARCHIVED, 0});
    }
    // Writes the archive and returns its bytes.
    Bytes write() {
        // The writer refuses a name that already exists, so any earlier output is removed first.
        unlink("out.arch");
        EXPECT_EQ(archive_file(&ctx_, "out.arch", nullptr), 0);
        return read_file("out.arch");
    }

    archive_ctx ctx_;
};

// A block of fewer than 512 raw bytes, here the entry of a new thread symbol file, is stored
// raw: its 14-byte header (raw = stored = 272 + 16), then the bytes.
TEST_F(ArchiveWriter, BlockUnderFiveHundredTwelveBytesIsStoredRaw) {
    const Bytes path = "storage.db/symbols/thr";
    // An entry is an 8-byte CRC, the 256-byte path field, an 8-byte big-endian size (here 16),
    // then the content.
    const Bytes entry = Bytes("\x00\x00\x00\x00\x0C\x5A\x8F\x91", 8) + path_field(path) +
                        Bytes("\x00\x00\x00\x00\x00\x00\x00\x10", 8) +
                        Bytes("KORVANE\0\0\0\0\0\0\0\0\0", 16);
    ASSERT_EQ(entry, file_entry(path, read_file(path)));
    // The entry is staged straight into the context buffer, to test storing a single block without
    // `archive_file`.
    memcpy(ctx_.buf, entry.data(), entry.size());
    ctx_.fill = entry.size();
    const int fd = open("out.block", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Storing the block must empty the buffer, which the check of `fill` below confirms.
    EXPECT_EQ(archive_buffer_store(&ctx_, fd), 0);
    close(fd);
    EXPECT_EQ(ctx_.fill, 0u);
    // The raw and stored sizes are both 0x120 = 288 = 272 + 16, since a block this small is not
    // compressed.
    const Bytes expected = Bytes("\x00\x00"
                                 "\x00\x00\x01\x20"
                                 "\x00\x00\x01\x20"
                                 "\x47\x39\x48\x90",
                                 14) +
                           entry;
    EXPECT_EQ(read_file("out.block"), expected);
    EXPECT_EQ(expected, block(entry));
}

// With nothing listed an archive holds the four symbol files, in a fixed order, whatever
// else their directory holds; without one of them no archive is written.
TEST_F(ArchiveWriter, SymbolFilesEndEveryArchive) {
    // A file outside the four symbol names must be ignored.
    write_file("storage.db/symbols/notes", "not a symbol file");
    // With nothing listed, the stream is just the four symbol-file entries, 4 × 288 = 1152 bytes,
    // which is at least 512 and so compressed.
    EXPECT_EQ(write(), archive_header() + block(symbol_tail(), true));

    // With one symbol file gone, the archive is refused, and the failed lstat of that file is
    // logged.
    ASSERT_EQ(unlink("storage.db/symbols/mth"), 0);
    unlink("out.arch");
    RunResult r = run_forked([&] {
        log_level.store(1);
        exit_flushed(archive_file(&ctx_, "out.arch", nullptr) == -1);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("] lstat storage.db/symbols/mth No such file or directory\n"),
              std::string::npos)
        << r.err;
}

TEST(ArchiveFileHeader, CrcMatchesOnlyWithTheSizeLittleEndian) {
    archive_file_hdr h;
    // Builds a header for a 1000-byte file, then checks its bytes field by field.
    ASSERT_EQ(archive_file_hdr_make(&h, "storage.db/data/00000000000000A1/mc/19783.5", 1000), 0);
    const Bytes bytes(reinterpret_cast<const char *>(&h), sizeof h);
    const Bytes path = bytes.substr(8, 256);
    // The size is stored big-endian at offset 264, after the 8-byte CRC and the 256-byte path.
    EXPECT_EQ(bytes.substr(264), be_bytes(1000, 8));
    // The CRC covers a zeroed CRC field, the path and the size in little-endian order; it does not
    // match the stored big-endian size bytes.
    EXPECT_EQ(bytes.substr(0, 8), be_bytes(crc_of(Bytes(8, '\0') + path + le_bytes(1000, 8)), 8));
    EXPECT_NE(bytes.substr(0, 8), be_bytes(crc_of(Bytes(8, '\0') + path + be_bytes(1000, 8)), 8));
    EXPECT_EQ(archive_file_hdr_crc(&h), archive_file_hdr_stored_crc(&h));
    EXPECT_EQ(archive_file_hdr_size(&h), 1000u);
    // A 256-character path leaves no room for the terminating zero and is refused; 255 characters
    // fit.
    EXPECT_EQ(archive_file_hdr_make(&h, std::string(256, 'p').c_str(), 1), -1);
    EXPECT_EQ(archive_file_hdr_make(&h, std::string(255, 'p').c_str(), 1), 0);
}

// The bytes of the four entries of new symbol files.
constexpr uint32_t kTail = 4 * (272 + 16);

TEST_F(ArchiveWriter, FileHeaderNeverSpansTwoBlocks) {
    // The first file leaves `left` bytes of the first block free. A header needs 272.
    const struct {
        size_t left;
        std::vector<uint32_t> raws;
    } cases[] = {
        {271, {ARCHIVE_BLOCK_MAX - 271, 272 + 10 + kTail}},
        {272, {ARCHIVE_BLOCK_MAX, 10 + kTail}},
        {0, {ARCHIVE_BLOCK_MAX, 272 + 10 + kTail}},
    };
    for (const auto &c : cases) {
        ctx_.entries.clear();
        // a's entry, its 272-byte header plus its content, takes exactly ARCHIVE_BLOCK_MAX - left
        // bytes of the first block.
        const Bytes a = records(ARCHIVE_BLOCK_MAX - 272 - c.left);
        const Bytes b = "0123456789";
        add("a.bin", a);
        add("b.bin", b);
        const std::vector<read_block> blocks = archive_blocks(write());
        ASSERT_EQ(blocks.size(), c.raws.size()) << c.left;
        Bytes stream;
        for (size_t i = 0; i < blocks.size(); i++) {
            EXPECT_EQ(blocks[i].raw, c.raws[i]) << c.left << " block " << i;
            EXPECT_EQ(blocks[i].crc, crc_of(blocks[i].stream));
            stream += blocks[i].stream;
        }
        EXPECT_LT(blocks[0].stored, blocks[0].raw) << "compressible data is stored compressed";
        // Joined, the blocks' streams are exactly the entries in order, whatever the split.
        EXPECT_EQ(stream, file_entry("a.bin", a) + file_entry("b.bin", b) + symbol_tail())
            << c.left;
    }
}

TEST_F(ArchiveWriter, SixMebibyteFileSpansTwoBlocks) {
    // Six MiB of noise cannot be compressed, so both blocks are stored raw.
    const Bytes content = noise(6 << 20, 7);
    add("big.bin", content);
    const Bytes archive = write();
    const std::vector<read_block> blocks = archive_blocks(archive);
    ASSERT_EQ(blocks.size(), 2u);
    // Incompressible: both stored raw, the first full, the second the rest.
    EXPECT_EQ(blocks[0].raw, ARCHIVE_BLOCK_MAX);
    EXPECT_EQ(blocks[0].stored, ARCHIVE_BLOCK_MAX);
    // The entry is 6 MiB + 272 bytes. What does not fit in the first full block, plus the symbol
    // tail, forms the second block.
    EXPECT_EQ(blocks[1].raw, (6u << 20) + 272 - ARCHIVE_BLOCK_MAX + kTail);
    EXPECT_EQ(blocks[1].stored, blocks[1].raw);
    // The archive is its 10-byte header, plus 14 bytes of header and the raw bytes for each block.
    EXPECT_EQ(archive.size(), 10 + 14 + blocks[0].raw + 14 + blocks[1].raw);
    EXPECT_EQ(blocks[0].stream + blocks[1].stream, file_entry("big.bin", content) + symbol_tail());
}

TEST_F(ArchiveWriter, HeaderTakesTheSizeTheFileHasWhenCopied) {
    add("grown.bin", "12345");
    // The file grows after it is listed. The header records the size read when the file is copied:
    // `size` keeps the listed 5, while `archived` becomes 10.
    write_file("grown.bin", "1234567890");
    const std::vector<read_block> blocks = archive_blocks(write());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].stream, file_entry("grown.bin", "1234567890") + symbol_tail());
    EXPECT_EQ(ctx_.entries[0].size, 5u);
    EXPECT_EQ(ctx_.entries[0].archived, 10u);
}

TEST_F(ArchiveWriter, UnreadableFileFailsTheWholeArchive) {
    add("a.bin", "aaaa");
    ctx_.entries.push_back({"missing.bin", 4, ARCHIVE_UNARCHIVED, 1});
    // One unreadable file fails the whole archive, even though the output file was already
    // created.
    EXPECT_EQ(archive_file(&ctx_, "out.arch", nullptr), -1);
    EXPECT_TRUE(ctx_.created);
}

TEST_F(ArchiveWriter, NeverWritesOverAnExistingName) {
    write_file("old.arch", "an older archive");
    // A dangling symlink must not be followed, which the check that "target" was never created
    // proves.
    ASSERT_EQ(symlink("target", "link.arch"), 0);
    for (const char *name : {"old.arch", "link.arch"}) {
        RunResult r = run_forked([&] {
            log_level.store(1);
            exit_flushed(archive_file(&ctx_, name, nullptr) == -1 && !ctx_.created);
        });
        EXPECT_EQ(r.exit_code, 0) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_NE(r.err.find(std::string("] open ") + name + " File exists\n"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(read_file("old.arch"), "an older archive");
    EXPECT_FALSE(path_exists("target"));
}

// Compression is only tried from 512 bytes on, and kept only when the result is smaller. 511
// repeated bytes stay raw, while 512 compress.
TEST(ArchiveBlock, CompressOnlyFromFiveHundredTwelveBytesAndOnlyWhenSmaller) {
    std::vector<uint8_t> tmp(ARCHIVE_LZ4_BOUND);
    const struct {
        Bytes raw;
        bool compressed;
    } cases[] = {
        {Bytes(511, 'a'), false},
        {Bytes(512, 'a'), true},
        {noise(512, 1), false},
        {noise(ARCHIVE_BLOCK_MAX, 2), false},
        {records(ARCHIVE_BLOCK_MAX), true},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> buf(c.raw.begin(), c.raw.end());
        // The returned size equals the raw size when the block is kept raw, so `stored < raw`
        // tells whether it was compressed.
        uint32_t stored = block_compress(buf.size(), buf.data(), ARCHIVE_LZ4_BOUND, tmp.data());
        EXPECT_EQ(stored < c.raw.size(), c.compressed) << c.raw.size();
        // Decompression works in place in `buf`, so it is sized for the full raw length.
        buf.resize(std::max<size_t>(buf.size(), c.raw.size()));
        ASSERT_EQ(block_decompress(stored, buf.data(), static_cast<uint32_t>(c.raw.size()),
                                   buf.size(), tmp.data()),
                  0);
        EXPECT_EQ(Bytes(buf.begin(), buf.end()), c.raw);
    }
}

TEST(ArchiveBlock, DecompressRefusesWrongSizes) {
    const Bytes raw = records(4096);
    std::vector<uint8_t> tmp(ARCHIVE_BLOCK_MAX);
    std::vector<uint8_t> buf(raw.begin(), raw.end());
    const uint32_t stored = block_compress(raw.size(), buf.data(), ARCHIVE_LZ4_BOUND, tmp.data());
    ASSERT_LT(stored, raw.size());
    buf.resize(ARCHIVE_BLOCK_MAX);
    const struct {
        uint32_t raw;
        uint64_t capacity;
    } cases[] = {{4095, ARCHIVE_BLOCK_MAX},
                 {4097, ARCHIVE_BLOCK_MAX},
                 {4096, 4095},
                 {ARCHIVE_BLOCK_MAX + 1, UINT64_MAX}};
    for (const auto &c : cases) {
        std::vector<uint8_t> copy = buf;
        EXPECT_EQ(block_decompress(stored, copy.data(), c.raw, c.capacity, tmp.data()), -1)
            << c.raw << " " << c.capacity;
    }
}

} // namespace
