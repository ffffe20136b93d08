/*
 * Turns folder text into list entries for a clip browser. Path helpers work on both drive or UNC
 * text with '\' and Linux text with '/'. ReadLocalFolder enumerates the local file system.
 * ReadServerFolder fetches an FTP LIST through a client built afresh on each call and hands the
 * text to ParseFtpListing. Both put ".." first when the folder has a parent, so the walk up works
 * the same way for both sources. FtpUrl and IsNetworkFolder stand apart: one builds a dragged
 * clip's URL, the other classifies a local folder from mount-table text.
 */
#include "browser/ui/ValdrinListing.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "browser/CValdrinSettings.h"
#include "common/FormatText.h"
#include "ftp/CKorvoFtpClient.h"
#include "ftp/FtpConnectText.h"
#include "platform/Paths.h"

namespace valdrinlist
{

namespace
{

constexpr const char* kFtpLog = "ValdrinFtp";
// A listing longer than this is not a folder of clips; it is cut rather than held whole.
constexpr size_t kMaxListingBytes = 8u << 20;

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

std::string Lower(std::string text)
{
    // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
    // values.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The FTP client on exactly the configured account.
class CListingFtpClient : public CKorvoFtpClient
{
public:
    // The base client gets a server list holding only this one entry, so Connect can only try the
    // configured account.
    explicit CListingFtpClient(const FtpServerEntry& server) : CKorvoFtpClient(kFtpLog) { _servers.push_back(server); }
};

}  // namespace

bool IsClipFileName(const std::string& name)
{
    const size_t dot = name.rfind('.');
    // Only up to four characters from the last dot are compared. So "A001.MXF" and "a.mxfx" count
    // as clips, while "a.mx" and a name with no dot do not.
    return dot != std::string::npos && Lower(name.substr(dot, 4)) == ".mxf";
}

char SeparatorOf(const std::string& folder)
{
    // Only a leading '/' selects '/'. "C:\clips", "\\srv\share" and the empty text all get '\'.
    return !folder.empty() && folder[0] == '/' ? '/' : '\\';
}

std::string WithTrailingSeparator(const std::string& folder)
{
    // Empty text becomes a lone "\", the server root.
    if (folder.empty() || !IsSeparator(folder.back()))
        return folder + SeparatorOf(folder);
    return folder;
}

std::string ParentFolder(const std::string& folder, bool server)
{
    std::string path = folder;
    if (server) {
        // "\" stays "\": the server's root has no parent.
        if (path.size() > 1) {
            // This drops the trailing separator so the search finds the one before it. "\a\b\"
            // becomes "\a\b", the cut after index 2 leaves "\a\", and "\a\" goes on to "\".
            path.pop_back();
            const size_t last = path.find_last_of("\\/");
            // Text with no separator at all is erased to empty and then answered as "\".
            path.erase(last == std::string::npos ? 0 : last + 1);
        }
        return path.empty() ? std::string(1, '\\') : path;
    }
    const char separator = SeparatorOf(path);
    if (!path.empty() && IsSeparator(path.back()))
        path.pop_back();
    const size_t last = path.find_last_of("\\/");
    // A Linux root is the first character; a UNC path's first backslash is never cut after.
    if (last != std::string::npos && (last != 0 || separator == '/'))
        path.erase(last + 1);
    if (path.empty() || !IsSeparator(path.back()))
        path += separator;
    return path;
}

std::string ChildFolder(const std::string& folder, const std::string& name)
{
    // "C:\clips" and "A" give "C:\clips\A\". The result always ends with the folder's own
    // separator.
    return WithTrailingSeparator(folder) + name + SeparatorOf(folder);
}

bool ReadLocalFolder(const std::string& folder, std::vector<Entry>& entries)
{
    namespace fs = std::filesystem;
    // The vector is cleared first, so a false return leaves it empty.
    entries.clear();
    const fs::path local = platform::ToLocalPath(folder);
    std::error_code ec;
    // Unreadable subfolders are skipped rather than failing the walk. Only a failure to open the
    // folder itself returns false.
    fs::directory_iterator it(local, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return false;
    std::vector<Entry> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error part way through ends the walk but keeps what was found, and the call still
        // returns true.
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        std::error_code kindError;
        // If the kind cannot be read, is_directory answers false, so the entry is listed as a
        // file.
        const bool isFolder = it->is_directory(kindError);
        if (isFolder && name.starts_with("."))
            continue;
        found.push_back({name, isFolder});
    }
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        const std::string la = Lower(a.name), lb = Lower(b.name);
        // Ties in lower case fall back to byte order, so "A.mxf" sorts before "a.mxf" and the
        // order is stable across runs.
        return la != lb ? la < lb : a.name < b.name;
    });
    // The file system gives no "..", but the walk up goes through it.
    const fs::path canonical = fs::weakly_canonical(local, ec);
    // A root such as "/" has no relative part, so it gets no "..".
    if (!ec && canonical.has_relative_path())
        entries.push_back({"..", true});
    entries.insert(entries.end(), found.begin(), found.end());
    return true;
}

std::vector<Entry> ParseFtpListing(const std::string& text)
{
    std::vector<Entry> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only directory ('d') and regular file ('-') lines pass. Links, totals and short lines
        // are dropped.
        if (line.size() < 10 || (line[0] != 'd' && line[0] != '-'))
            continue;
        // permissions, links, owner, group, size, month, day, time or year, then the name (blanks allowed).
        size_t at = 0;
        // Each pass skips blanks, then stops on the blank after the field. After eight passes,
        // "at" sits just before the name. "drwxr-xr-x 2 u g 4096 Jan 1 2020 my clips" yields "my
        // clips".
        for (int field = 0; field < 8 && at != std::string::npos; ++field) {
            at = line.find_first_not_of(' ', at);
            at = at == std::string::npos ? at : line.find(' ', at);
        }
        // A line with fewer than nine fields, or nothing after the eighth, is not an entry.
        if (at == std::string::npos || at + 1 >= line.size())
            continue;
        const std::string name = line.substr(at + 1);
        if (name == "." || name == "..")
            continue;
        entries.push_back({name, line[0] == 'd'});
    }
    return entries;
}

int ReadServerFolder(const CValdrinSettings& settings, const std::string& folder, const FtpTimeouts& timeouts,
                     std::vector<Entry>& entries, std::string& errorText, IByteStream* replies, IByteStream* data,
                     IByteSink* commands, const std::atomic<bool>* cancel)
{
    entries.clear();
    FtpServerEntry server;
    server.szHost = settings._szRixAddress;
    const int port = std::atoi(settings._szRixPort.c_str());
    // Empty or non-numeric port text reads as 0 and becomes port 21.
    server.nPort = static_cast<uint16_t>(port == 0 ? 21 : port);
    server.szUser = settings._szRixUser;
    server.szPassword = settings._szRixPass;
    // The check runs after the entry is filled, so "-5" or "70000" is refused before any
    // connection.
    if (port < 0 || port > 65535) {
        errorText = FormatText("port %s is not a port number", settings._szRixPort.c_str());
        return 1;
    }

    CListingFtpClient ftp(server);
    ftp.SetTimeouts(timeouts);
    ftp.SetReplyStream(replies);
    ftp.SetDataStream(data);
    ftp.SetCommandSink(commands);
    ftp.SetAbortSignal(cancel);
    // The abort flag is checked only after a step fails, so a cancel surfaces as result 3 rather
    // than as a server error.
    auto cancelled = [&] {
        if (!ftp.IsAborted())
            return false;
        errorText = "cancelled";
        ftp.Close(false, true);
        return true;
    };
    if (const int result = ftp.Connect(); result != 0) {
        if (cancelled())
            return 3;
        errorText = FtpConnectFailureText(server, result, ftp.GetConnectError(), ftp.GetLastFailure());
        return 1;
    }
    const std::string where = FormatText("%s:%u", server.szHost.c_str(), static_cast<unsigned>(server.nPort));
    std::string directory = folder;
    std::replace(directory.begin(), directory.end(), '\\', '/');
    // As the original listing: a folder that cannot be entered lists the one the session is in.
    ftp.SetDirectory(directory, false);
    if (const int opened = ftp.FtpOpenFile(CKorvoFtpClient::kList, 0, 0); opened != 0) {
        if (cancelled())
            return 3;
        // A reply code of 400 or more means the server refused, so its own reply text is shown.
        // Otherwise the client's local failure is shown.
        std::string why = ftp.GetLastReplyCode() >= 400 ? ftp.GetLastReply() : ftp.GetLastFailure();
        if (why.empty())
            why = FormatText("no data connection [error %i]", opened);
        errorText = FormatText("%s did not list %s: %s", where.c_str(), folder.c_str(), why.c_str());
        ftp.Close(true, false);
        return 2;
    }
    std::string text;
    constexpr uint32_t kChunk = 65536;
    std::string chunk(kChunk, '\0');
    for (;;) {
        int64_t count = 0;
        const int result = ftp.FtpReadFile(chunk.data(), kChunk, &count, false);
        if (result != 0) {
            if (cancelled())
                return 3;
            // What came before the break is not the folder: nothing of it is listed.
            std::string cause;
            if (result == platform::kWsaTimedOut)
                cause = FormatText("stalled: no data for %u s", (timeouts.nDataMs + 999) / 1000);
            else if (result >= 100 && result < 600)
                cause = FormatText("broke off: the server ended it with reply %i", result);
            else if (!ftp.GetLastFailure().empty())
                cause = "broke off: " + ftp.GetLastFailure();
            else
                cause = "broke off: " + SocketErrorText(result);
            errorText = FormatText("the listing of %s from %s %s", folder.c_str(), where.c_str(), cause.c_str());
            ftp.Close(true, true);
            return 2;
        }
        text.append(chunk, 0, static_cast<size_t>(count));
        // A chunk shorter than 64 KiB is taken as the end of the data.
        if (count < kChunk)
            break;
        if (text.size() >= kMaxListingBytes) {
            ftp.FtpCloseFile(true);
            break;
        }
    }
    ftp.Close(true, false);
    // The walk up goes through "..", which a Unix-style listing leaves out.
    if (directory.find_first_not_of('/') != std::string::npos)
        entries.push_back({"..", true});
    for (Entry& entry : ParseFtpListing(text))
        entries.push_back(std::move(entry));
    return 0;
}

std::string FtpUrl(const CValdrinSettings& settings, const std::string& folder, const std::string& clipName)
{
    std::string url = "ftp://";
    if (!settings._szRixUser.empty()) {
        url += settings._szRixUser;
        if (!settings._szRixPass.empty())
            url += ":" + settings._szRixPass;
        url += "@";
    }
    url += settings._szRixAddress;
    if (!settings._szRixPort.empty())
        url += ":" + settings._szRixPort;
    return url + folder + clipName + ".CLP";
}

bool IsNetworkFolder(const std::string& localPath, const std::string& mountInfo)
{
    // A UNC path counts as network without consulting the mount table.
    if (localPath.starts_with("\\\\"))
        return true;
    static const char* const kNetworkTypes[] = {"nfs",    "nfs4",       "cifs",  "smb3",      "smbfs",
                                                "ncpfs",  "afs",        "ceph",  "glusterfs", "9p",
                                                "lustre", "fuse.sshfs", "davfs", "gpfs",      "ocfs2"};
    const std::string path = platform::ToLocalPath(localPath);
    std::string bestMount, bestType;
    std::istringstream lines(mountInfo);
    for (std::string line; std::getline(lines, line);) {
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        std::string word;
        // This skips the optional fields up to the "-" marker, so the next word is the file system
        // type.
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type;
        if (mountPoint.empty() || type.empty())
            continue;
        const bool under =
            path == mountPoint || mountPoint == "/" ||
            (path.starts_with(mountPoint) && path.size() > mountPoint.size() && path[mountPoint.size()] == '/');
        // The longest mount point wins. With ">=", a later line for the same mount point replaces
        // an earlier one. "/mnt/nfs/clips" under "/" ext4 and "/mnt/nfs" nfs4 resolves to nfs4.
        if (under && mountPoint.size() >= bestMount.size()) {
            bestMount = mountPoint;
            bestType = type;
        }
    }
    return std::any_of(std::begin(kNetworkTypes), std::end(kNetworkTypes),
                       [&](const char* t) { return bestType == t; });
}

std::string ReadMountInfo()
{
    std::ifstream in("/proc/self/mountinfo");
    // An unreadable file yields empty text, and then only UNC paths count as network.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace valdrinlist
