/*
 * Finds a named section in an ELF file with plain reads, without loading the program.
 * ReadProductVersion opens the file, and Find goes from the ELF header to the section table, then
 * to the section names and last to the eight bytes wanted. The caller's outputs are written only
 * on success.
 */
#include "platform/FileVersion.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// A short read, as at the end of a truncated file, counts as a failure.
bool ReadAt(int fd, void* buf, size_t len, uint64_t offset) {
    return ::pread(fd, buf, len, static_cast<off_t>(offset)) == static_cast<ssize_t>(len);
}

bool Find(int fd, uint32_t* ms, uint32_t* ls) {
    Elf64_Ehdr eh;
    if (!ReadAt(fd, &eh, sizeof(eh), 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
        return false;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) return false;
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    // The size comes from the file, so it is capped at 16 MiB before memory is allocated for it.
    if (names.sh_size == 0 || names.sh_size > (1u << 24)) return false;
    // The extra zero byte ends the last name even when the file's table doesn't, which keeps
    // strcmp inside the buffer.
    std::vector<char> table(names.sh_size + 1, '\0');
    if (!ReadAt(fd, table.data(), names.sh_size, names.sh_offset)) return false;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_name >= names.sh_size || std::strcmp(&table[s.sh_name], ".velto_version") != 0) continue;
        // A SHT_NOBITS section takes up no bytes in the file, so there is nothing to read.
        if (s.sh_type == SHT_NOBITS || s.sh_size < 8) return false;
        // Bytes 02 00 01 00 make 0x00010002, version 1.2, whatever the host's byte order.
        unsigned char raw[8];
        if (!ReadAt(fd, raw, sizeof(raw), s.sh_offset)) return false;
        *ms = raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<uint32_t>(raw[3]) << 24;
        *ls = raw[4] | raw[5] << 8 | raw[6] << 16 | static_cast<uint32_t>(raw[7]) << 24;
        return true;
    }
    return false;
}

}  // namespace

bool ReadProductVersion(const std::string& path, uint32_t* mostSignificant, uint32_t* leastSignificant) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint32_t ms = 0, ls = 0;
    const bool ok = Find(fd, &ms, &ls);
    ::close(fd);
    // A failed check in Find sets no errno and close may change it, so one value stands for them
    // all.
    if (!ok) {
        errno = ENODATA;
        return false;
    }
    *mostSignificant = ms;
    *leastSignificant = ls;
    return true;
}

}  // namespace platform
