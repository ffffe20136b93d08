/*
 * Emulates a Windows-style registry with one text file per hive under RegistryRoot. Every read
 * loads and parses the whole file. Every change takes the hive's lock file, reloads the hive,
 * applies one change, and writes the whole file back through a temporary file renamed over the old
 * one, so an unlocked reader gets either the old text or the new. Keys are kept flat in a vector,
 * each with its full backslash path, with parents present as keys of their own. Paths and names
 * compare case-insensitively, and numbers are stored as little-endian bytes.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/Paths.h"

namespace platform
{

namespace
{

// Path is the full path from the hive's root, such as "Software\Korvo". Values are kept in file
// order.
struct Key {
    std::string path;
    std::vector<RegValue> values;
};
using Hive = std::vector<Key>;

const char* HiveName(RegHive hive)
{
    return hive == RegHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// Slashes become backslashes, and leading, doubled and trailing separators are dropped. For
// example, "/a//b/" gives "a\b". An empty key, or one of separators only, gives "", the hive's
// root.
std::string NormalizeKey(const std::string& key)
{
    std::string out;
    for (char c : key) {
        if (c == '/')
            c = '\\';
        if (c == '\\' && (out.empty() || out.back() == '\\'))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

// Sizes must match first; then bytes compare after tolower.
bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// "a\b" is a descendant of "a" (and of "", the hive's root).
bool IsUnder(const std::string& path, const std::string& parent)
{
    if (parent.empty())
        return !path.empty();
    // The separator check keeps "ab" from counting as under "a".
    return path.size() > parent.size() && path[parent.size()] == '\\' &&
           SameName(path.substr(0, parent.size()), parent);
}

// A linear scan that returns the first match.
Key* FindKey(Hive& hive, const std::string& path)
{
    for (Key& k : hive)
        if (SameName(k.path, path))
            return &k;
    return nullptr;
}

RegValue* FindValue(Key& key, const std::string& name)
{
    for (RegValue& v : key.values)
        if (SameName(v.name, name))
            return &v;
    return nullptr;
}

// Text escaping for names and string values: quotes, backslashes and control bytes are escaped;
// other bytes (UTF-8 or code-page text) are written as they are.
std::string Quote(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        // For example, a tab becomes \x09 and a quote becomes \". Unquote reads both back.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Reads a quoted text at pos; pos moves past the closing quote.
bool Unquote(const std::string& line, size_t& pos, std::string& out)
{
    if (pos >= line.size() || line[pos] != '"')
        return false;
    out.clear();
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash at the very end of the line is an error.
        if (++pos >= line.size())
            return false;
        if (line[pos] == 'x') {
            if (pos + 2 >= line.size() || !std::isxdigit(static_cast<unsigned char>(line[pos + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(line[pos + 2])))
                return false;
            out += static_cast<char>(std::stoi(line.substr(pos + 1, 2), nullptr, 16));
            pos += 2;
        } else {
            out += line[pos];
        }
    }
    return false;
}

std::string Hex(const std::vector<uint8_t>& data)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < data.size(); ++i) {
        // Bytes are joined by commas, so {0x01,0xab} gives "01,ab".
        snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", data[i]);
        out += buf;
    }
    return out;
}

// data[0] is the least significant byte, so {0x34,0x12} gives 0x1234.
uint64_t LittleEndian(const std::vector<uint8_t>& data)
{
    uint64_t v = 0;
    for (size_t i = data.size(); i-- > 0;)
        v = (v << 8) | data[i];
    return v;
}

// Keeps the low `bytes` bytes of v, lowest first.
std::vector<uint8_t> ToLittleEndian(uint64_t v, size_t bytes)
{
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

// Writes each key as a "[path]" header followed by one "name"=type:data line per value. For
// example, a Dword of 5 gives "dword:00000005". Key paths are written unquoted.
std::string FormatHive(const Hive& hive)
{
    std::ostringstream out;
    out << "; Korvo registry hive; edit only while no program runs\n";
    for (const Key& k : hive) {
        out << "\n[" << k.path << "]\n";
        for (const RegValue& v : k.values) {
            out << Quote(v.name) << '=';
            char buf[32];
            switch (v.type) {
                case RegType::String:
                    out << "sz:" << Quote(std::string(v.data.begin(), v.data.end()));
                    break;
                case RegType::Dword:
                    snprintf(buf, sizeof buf, "dword:%08x", static_cast<uint32_t>(LittleEndian(v.data)));
                    out << buf;
                    break;
                case RegType::Qword:
                    snprintf(buf, sizeof buf, "qword:%016llx", static_cast<unsigned long long>(LittleEndian(v.data)));
                    out << buf;
                    break;
                case RegType::Binary:
                    out << "hex:" << Hex(v.data);
                    break;
            }
            out << '\n';
        }
    }
    return out.str();
}

// Lines that cannot be read are skipped: a hand-edited mistake must not lose the rest of the hive.
bool ParseValue(const std::string& line, RegValue& v)
{
    // The name must be quoted and followed directly by '=', with no spaces between.
    size_t pos = 0;
    if (!Unquote(line, pos, v.name) || pos >= line.size() || line[pos] != '=')
        return false;
    std::string rest = line.substr(pos + 1);
    // stoul and stoull throw on text with no hex digits or on values out of range. The catch turns
    // that into a skipped line.
    try {
        if (rest.rfind("sz:", 0) == 0) {
            size_t p = 3;
            std::string s;
            if (!Unquote(rest, p, s))
                return false;
            v.type = RegType::String;
            v.data.assign(s.begin(), s.end());
        } else if (rest.rfind("dword:", 0) == 0) {
            v.type = RegType::Dword;
            v.data = ToLittleEndian(std::stoul(rest.substr(6), nullptr, 16), 4);
        } else if (rest.rfind("qword:", 0) == 0) {
            v.type = RegType::Qword;
            v.data = ToLittleEndian(std::stoull(rest.substr(6), nullptr, 16), 8);
        } else if (rest.rfind("hex:", 0) == 0) {
            v.type = RegType::Binary;
            v.data.clear();
            std::istringstream in(rest.substr(4));
            std::string byte;
            // Empty pieces are skipped, so "hex:" gives empty data and a trailing comma does no
            // harm.
            while (std::getline(in, byte, ','))
                if (!byte.empty())
                    v.data.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
        } else {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::filesystem::path HivePath(RegHive hive)
{
    return RegistryRoot() / (std::string(HiveName(hive)) + ".reg");
}

// The recursion creates each missing ancestor before the key itself, so parents come first in the
// vector and in the file. For example, "a\b\c" in an empty hive pushes "a", "a\b", "a\b\c". The
// returned reference lasts only until the next push into the hive.
Key& EnsureKey(Hive& hive, const std::string& path)
{
    if (Key* k = FindKey(hive, path))
        return *k;
    // Parents exist as keys of their own, as they do on Windows.
    size_t cut = path.rfind('\\');
    if (cut != std::string::npos)
        EnsureKey(hive, path.substr(0, cut));
    hive.push_back({path, {}});
    return hive.back();
}

Hive LoadHive(RegHive hive)
{
    Hive out;
    // A missing file yields an empty hive. Binary mode keeps the '\r' that the next line strips.
    std::ifstream in(HivePath(hive), std::ios::binary);
    std::string line;
    Key* current = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[' && line.back() == ']') {
            // A file written by hand may list a key without its parents; they exist all the same.
            current = &EnsureKey(out, NormalizeKey(line.substr(1, line.size() - 2)));
            continue;
        }
        RegValue v;
        // Values that appear before any key header are dropped. A name repeated within a key keeps
        // its last value, and a key header repeated later adds to the same key.
        if (current && ParseValue(line, v)) {
            if (RegValue* existing = FindValue(*current, v.name))
                *existing = v;
            else
                current->values.push_back(v);
        }
    }
    return out;
}

// Holds the hive's cross-process write lock (an OFD lock, so threads of one process exclude each other too).
// The lock is tried in short steps up to the wait: there is no timed form of the blocking lock.
class HiveLock
{
public:
    // The lock lives on a separate file because SaveHive replaces the hive file by rename, and a
    // lock on the old file would not cover the new one. The zeroed flock covers the whole file and
    // has l_pid 0, which OFD locks require.
    HiveLock(RegHive hive, uint32_t waitMs)
    {
        std::string path = (RegistryRoot() / (std::string(HiveName(hive)) + ".lock")).string();
        _fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (_fd < 0)
            return;
        struct flock fl {
        };
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        auto pause = std::chrono::milliseconds(1);
        // Busy retries sleep 1, 2, 4 and 8 ms, then 10 ms each, never past the deadline. EINTR
        // retries at once, and any other error gives up. A wait of 0 gives a single try.
        while (fcntl(_fd, F_OFD_SETLK, &fl) != 0) {
            if (errno == EINTR)
                continue;
            const bool busy = errno == EAGAIN || errno == EACCES;
            const auto now = std::chrono::steady_clock::now();
            if (!busy || now >= deadline) {
                // Resetting _fd makes Held report false and keeps the destructor from closing
                // anything.
                close(_fd);
                _fd = -1;
                return;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(10));
        }
    }
    // Closing the descriptor releases the OFD lock.
    ~HiveLock()
    {
        if (_fd >= 0)
            close(_fd);
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;
    bool Held() const { return _fd >= 0; }

private:
    int _fd = -1;
};

// The text goes to "<hive>.reg.tmp", is synced to disk, and is then renamed over the hive, so a
// crash midway leaves the old file whole. The temporary name is fixed, so writers rely on the hive
// lock to run one at a time.
bool SaveHive(RegHive hive, const Hive& data)
{
    std::filesystem::path path = HivePath(hive);
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    std::string text = FormatHive(data);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // write may write less than asked, so the loop continues from where it stopped. A result
        // of 0 counts as a failure rather than looping forever.
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The result of close counts too. The rename runs only when both fsync and close succeed, and
    // the temporary file is removed on any failure.
    bool ok = fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

// Runs one change on the hive under its lock; the change returns whether it altered anything.
bool Modify(RegHive hive, const std::function<bool(Hive&)>& change, bool saveIfUnchanged = false,
            uint32_t lockWaitMs = Registry::kLockWaitMs)
{
    // The hive is loaded under the lock so that a change another process saved in the meantime is
    // not overwritten. The result is false when the lock is not had, when nothing changed, or when
    // the save fails. saveIfUnchanged saves anyway but still returns false.
    HiveLock lock(hive, lockWaitMs);
    if (!lock.Held())
        return false;
    Hive data = LoadHive(hive);
    bool changed = change(data);
    if (!changed && !saveIfUnchanged)
        return false;
    return SaveHive(hive, data) && changed;
}

}  // namespace

// Reads take no lock, so they may see the file as it was just before a concurrent save.
std::optional<RegValue> Registry::Query(RegHive hive, const std::string& key, const std::string& name)
{
    Hive data = LoadHive(hive);
    Key* k = FindKey(data, NormalizeKey(key));
    if (!k)
        return std::nullopt;
    RegValue* v = FindValue(*k, name);
    if (!v)
        return std::nullopt;
    return *v;
}

std::optional<std::string> Registry::GetString(RegHive hive, const std::string& key, const std::string& name)
{
    auto v = Query(hive, key, name);
    if (!v || v->type != RegType::String)
        return std::nullopt;
    return std::string(v->data.begin(), v->data.end());
}

std::optional<uint32_t> Registry::GetDword(RegHive hive, const std::string& key, const std::string& name)
{
    auto v = Query(hive, key, name);
    // A Dword whose data is not exactly 4 bytes gives nullopt rather than a misread number.
    if (!v || v->type != RegType::Dword || v->data.size() != 4)
        return std::nullopt;
    return static_cast<uint32_t>(LittleEndian(v->data));
}

std::optional<uint64_t> Registry::GetQword(RegHive hive, const std::string& key, const std::string& name)
{
    auto v = Query(hive, key, name);
    if (!v || v->type != RegType::Qword || v->data.size() != 8)
        return std::nullopt;
    return LittleEndian(v->data);
}

std::optional<std::vector<uint8_t>> Registry::GetBinary(RegHive hive, const std::string& key, const std::string& name)
{
    auto v = Query(hive, key, name);
    if (!v || v->type != RegType::Binary)
        return std::nullopt;
    return v->data;
}

// The hive's root ("") is refused. A value matched by name is replaced whole, including the case
// of its name. The result is false when the lock cannot be had or the save fails.
bool Registry::Set(RegHive hive, const std::string& key, const RegValue& value)
{
    std::string path = NormalizeKey(key);
    if (path.empty())
        return false;
    return Modify(hive, [&](Hive& data) {
        Key& k = EnsureKey(data, path);
        if (RegValue* existing = FindValue(k, value.name))
            *existing = value;
        else
            k.values.push_back(value);
        return true;
    });
}

bool Registry::SetString(RegHive hive, const std::string& key, const std::string& name, const std::string& value)
{
    return Set(hive, key, {name, RegType::String, std::vector<uint8_t>(value.begin(), value.end())});
}

bool Registry::SetDword(RegHive hive, const std::string& key, const std::string& name, uint32_t value)
{
    return Set(hive, key, {name, RegType::Dword, ToLittleEndian(value, 4)});
}

bool Registry::SetQword(RegHive hive, const std::string& key, const std::string& name, uint64_t value)
{
    return Set(hive, key, {name, RegType::Qword, ToLittleEndian(value, 8)});
}

bool Registry::SetBinary(RegHive hive, const std::string& key, const std::string& name,
                         const std::vector<uint8_t>& value)
{
    return Set(hive, key, {name, RegType::Binary, value});
}

// The check before the lock spares a write when the key already exists. Modify's result is
// ignored; success is judged by reading the key back, so a key another process makes at the same
// moment also counts.
bool Registry::CreateKey(RegHive hive, const std::string& key)
{
    std::string path = NormalizeKey(key);
    if (path.empty())
        return false;
    if (KeyExists(hive, path))
        return true;
    Modify(hive, [&](Hive& data) {
        EnsureKey(data, path);
        return true;
    });
    return KeyExists(hive, path);
}

bool Registry::KeyExists(RegHive hive, const std::string& key)
{
    Hive data = LoadHive(hive);
    return FindKey(data, NormalizeKey(key)) != nullptr;
}

bool Registry::DeleteValue(RegHive hive, const std::string& key, const std::string& name)
{
    std::string path = NormalizeKey(key);
    // A missing key or value returns false, so nothing is rewritten.
    return Modify(hive, [&](Hive& data) {
        Key* k = FindKey(data, path);
        if (!k)
            return false;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (SameName(it->name, name)) {
                k->values.erase(it);
                return true;
            }
        }
        return false;
    });
}

bool Registry::DeleteKey(RegHive hive, const std::string& key)
{
    std::string path = NormalizeKey(key);
    if (path.empty())
        return false;
    return Modify(hive, [&](Hive& data) {
        size_t before = data.size();
        // Removes the key and every key below it. The result is true only when at least one key
        // went.
        std::erase_if(data, [&](const Key& k) { return SameName(k.path, path) || IsUnder(k.path, path); });
        return data.size() != before;
    });
}

bool Registry::ReplaceValues(RegHive hive, const std::string& key, const std::vector<RegValue>& values,
                             uint32_t lockWaitMs)
{
    std::string path = NormalizeKey(key);
    if (path.empty())
        return false;
    return Modify(
        hive,
        [&](Hive& data) {
            // The list replaces the key's values wholesale, in the given order, with duplicates
            // left as they are. The caller sets the lock wait.
            EnsureKey(data, path).values = values;
            return true;
        },
        false, lockWaitMs);
}

std::vector<RegValue> Registry::EnumValues(RegHive hive, const std::string& key)
{
    Hive data = LoadHive(hive);
    Key* k = FindKey(data, NormalizeKey(key));
    return k ? k->values : std::vector<RegValue>{};
}

// Lists only direct children, since any deeper key still holds a backslash after the prefix. For
// example, parent "a" with keys "a\b" and "a\b\c" gives "b". A parent of "" gives the top-level
// keys.
std::vector<std::string> Registry::EnumSubKeys(RegHive hive, const std::string& key)
{
    std::string parent = NormalizeKey(key);
    std::vector<std::string> out;
    for (const Key& k : LoadHive(hive)) {
        if (!IsUnder(k.path, parent))
            continue;
        // Adding 1 skips the separator after the parent's path.
        std::string rest = k.path.substr(parent.empty() ? 0 : parent.size() + 1);
        if (rest.find('\\') == std::string::npos)
            out.push_back(rest);
    }
    return out;
}

}  // namespace platform
