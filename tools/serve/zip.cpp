// A ZIP archive of files that are already made, written as it is sent: each file stored as it
// is (its sound is compressed already, or is WAV that deflate barely shrinks), its CRC-32
// reckoned while it is read and given after it in a data descriptor, so nothing is read
// twice and no archive is ever kept on disk or in memory. Names are UTF-8 (flag bit 11).
// Without ZIP64, an archive stays under 4 GB.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "serve.h"

namespace {

constexpr uint16_t FLAGS = 1 << 3 | 1 << 11;  // sizes and CRC after the data; UTF-8 names
constexpr uint16_t VERSION = 20;              // 2.0: what a stored file with a descriptor needs
constexpr size_t LOCAL_HEADER = 30, DESCRIPTOR = 16, CENTRAL_HEADER = 46, END_RECORD = 22;
constexpr uint64_t ZIP32_LIMIT = 0xffffffffull;
constexpr size_t BLOCK = 65536;

void u16(std::string &out, uint32_t v) {
    out += (char)(v & 0xff);
    out += (char)(v >> 8 & 0xff);
}
void u32(std::string &out, uint32_t v) {
    u16(out, v & 0xffff);
    u16(out, v >> 16);
}

// The time of now in the MS-DOS form the format keeps.
void dos_time(uint16_t *time_out, uint16_t *date_out) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    *time_out = (uint16_t)(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
    *date_out = (uint16_t)(std::max(0, t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
}

}  // namespace

struct ZipWriter {
    std::vector<ZipFile> files;
    std::vector<uint32_t> crcs;
    std::vector<uint64_t> offsets;
    uint16_t time = 0, date = 0;
    size_t index = 0;  // the file being sent
    enum { HEADER, DATA, AFTER, END, DONE } phase = HEADER;
    FILE *in = nullptr;
    uint64_t sent = 0, left = 0;
    uint32_t crc = 0;

    ~ZipWriter() {
        if (in) fclose(in);
    }

    std::string local_header(const ZipFile &f) const {
        std::string h;
        u32(h, 0x04034b50);
        u16(h, VERSION), u16(h, FLAGS), u16(h, 0), u16(h, time), u16(h, date);
        u32(h, 0), u32(h, 0), u32(h, 0);  // in the descriptor
        u16(h, (uint32_t)f.name.size()), u16(h, 0);
        return h + f.name;
    }

    std::string central_directory() const {
        std::string c;
        for (size_t i = 0; i < files.size(); ++i) {
            u32(c, 0x02014b50);
            u16(c, 3 << 8 | VERSION), u16(c, VERSION), u16(c, FLAGS), u16(c, 0), u16(c, time), u16(c, date);
            u32(c, crcs[i]), u32(c, (uint32_t)files[i].size), u32(c, (uint32_t)files[i].size);
            u16(c, (uint32_t)files[i].name.size()), u16(c, 0), u16(c, 0), u16(c, 0), u16(c, 0);
            u32(c, 0100644u << 16), u32(c, (uint32_t)offsets[i]);
            c += files[i].name;
        }
        size_t size = c.size();
        u32(c, 0x06054b50);
        u16(c, 0), u16(c, 0), u16(c, (uint32_t)files.size()), u16(c, (uint32_t)files.size());
        u32(c, (uint32_t)size), u32(c, (uint32_t)sent);
        u16(c, 0);
        return c;
    }

    // The next bytes of the archive; "" at its end, or with *failed set when a file could not be read.
    std::string next(bool *failed) {
        for (;;) {
            if (phase == HEADER) {
                if (index == files.size()) {
                    phase = END;
                    continue;
                }
                in = fopen(files[index].path.c_str(), "rb");
                if (!in) return *failed = true, "";
                offsets.push_back(sent);
                left = files[index].size;
                crc = (uint32_t)crc32(0L, Z_NULL, 0);
                phase = DATA;
                return count(local_header(files[index]));
            }
            if (phase == DATA) {
                if (left == 0) {
                    fclose(in);
                    in = nullptr;
                    phase = AFTER;
                    continue;
                }
                std::string block((size_t)std::min<uint64_t>(left, BLOCK), '\0');
                if (fread(&block[0], 1, block.size(), in) != block.size()) return *failed = true, "";
                crc = (uint32_t)crc32(crc, (const Bytef *)block.data(), (uInt)block.size());
                left -= block.size();
                return count(block);
            }
            if (phase == AFTER) {
                std::string d;
                u32(d, 0x08074b50);
                u32(d, crc), u32(d, (uint32_t)files[index].size), u32(d, (uint32_t)files[index].size);
                crcs.push_back(crc);
                ++index;
                phase = HEADER;
                return count(d);
            }
            if (phase == END) {
                phase = DONE;
                return count(central_directory());
            }
            return "";
        }
    }

    std::string count(std::string bytes) {
        sent += bytes.size();
        return bytes;
    }
};

uint64_t zip_size(const std::vector<ZipFile> &files) {
    uint64_t total = END_RECORD;
    for (const ZipFile &f : files) {
        if (f.size > ZIP32_LIMIT) return 0;
        total += LOCAL_HEADER + DESCRIPTOR + CENTRAL_HEADER + 2 * f.name.size() + f.size;
    }
    return total <= ZIP32_LIMIT ? total : 0;
}

std::shared_ptr<ZipWriter> zip_writer(const std::vector<ZipFile> &files) {
    auto z = std::make_shared<ZipWriter>();
    z->files = files;
    dos_time(&z->time, &z->date);
    return z;
}

std::string zip_next(ZipWriter &z, bool *failed) { return z.next(failed); }
