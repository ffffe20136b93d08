// rixsim: serves a folder as a Rix video server until interrupted.
//
//   rixsim --root <folder> [--port 2121] [--gbe-port 7010] [--address 127.0.0.1] [--block-size 2|8]
//          [--record <clip> [--record-rate 50]] [--version 7.07] [--fault <fault>]...
//
// Every file of the folder is served under its relative path. Files ending in ".CLP" or ".TRN" are clips:
// their bytes are the blocks one after the other. A server keeps one block size, which its welcome line
// announces and its clients read blocks by: --block-size, else the size of the folder's clips (a leading
// "BAVD" header gives it, a 2 MB block table at the end of the first 2 MB says 2 MB), else 8 MB. A folder
// whose clips mix 2 MB and 8 MB blocks, or disagree with --block-size, is refused. The clip-table XML lies
// beside each clip as a plain file. The files are read into memory at start, each straight into the store (a
// clip is held once, however large); uploads stay in memory. --record serves one clip of the folder as a
// recording: it starts with its first block and grows at real time, a block once its fields have passed at
// --record-rate fields a second, its clip table's OUT and its sequence (the clip table's SEQ, or one the server
// gives it and writes there) following, until it holds every block and stops growing. --version is the version the
// welcome announces; --fault scripts what the next upload or download of a clip meets (a refusal, a reset, a closed
// control connection, a stall), or that new sessions are refused as by a full server.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "outside/rix/CRixSimRecorder.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/rix/RixSimFaultOption.h"

namespace
{
constexpr uint32_t k2MB = 0x200000, k8MB = 0x800000;

// The block size a clip's first bytes show (its first 2 MB, or all of a shorter clip), 0 when they show none.
uint32_t ClipBlockSize(const rixsim::RixSimBytes& v)
{
    if (v.size() >= 12 && v[0] == 'B' && v[1] == 'A' && v[2] == 'V' && v[3] == 'D') {
        uint32_t n = uint32_t(v[8]) << 24 | uint32_t(v[9]) << 16 | uint32_t(v[10]) << 8 | v[11];
        return n == k2MB || n == k8MB ? n : 0;
    }
    return v.size() >= k2MB && rixsim::RixSimBlockFields(v.data(), k2MB) ? k2MB : 0;
}

const char kUsage[] =
    "usage: rixsim --root <folder> [--port 2121] [--gbe-port 7010] [--address 127.0.0.1] [--block-size 2|8]\n"
    "              [--record <clip> [--record-rate 50]] [--version 7.07] [--fault <fault>]...\n"
    "  Serves the folder as a video server; files ending in .CLP or .TRN are clips of blocks.\n"
    "  --port, --gbe-port  the FTP and control ports; 0 lets the system choose, and the\n"
    "                \"rixsim: serving\" line then names the ports it chose.\n"
    "  --address     the IPv4 address to listen on, in dotted form (a host name is not taken).\n"
    "  --block-size  the block size in MB announced in the welcome and used for every clip;\n"
    "                by default the size of the folder's clips (8 when none shows one). A folder\n"
    "                mixing 2 MB and 8 MB clips is refused: serve them from separate folders.\n"
    "  --record      a clip of the folder (its path in the folder) served as a recording that\n"
    "                grows at real time from its first block to its end; its sequence, which the\n"
    "                RPC reports as recording until then, is its clip table's SEQ; a table that\n"
    "                names none is given the first sequence the server does not know, written\n"
    "                into the table it serves.\n"
    "  --record-rate the recording's fields a second (50; 59.94 for NTSC)\n"
    "  --version     the version the welcome line announces (7.07; below 7.07 clients do not\n"
    "                ask a growing clip's in and out points by RPC)\n";

// Four decimal numbers of 0 to 255 joined by dots: the only form the listening sockets bind to.
bool IsDottedIpv4(const std::string& text)
{
    int parts = 0;
    size_t i = 0;
    while (i <= text.size()) {
        const size_t dot = std::min(text.find('.', i), text.size());
        const std::string part = text.substr(i, dot - i);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        i = dot + 1;
    }
    return parts == 4;
}

// A mistake on the command line: its reason, then the usage; exit code 2.
int Usage(const std::string& reason)
{
    std::fprintf(stderr, "rixsim: %s\n%s", reason.c_str(), kUsage);
    return 2;
}

// The first 2 MB of a file, or all of a shorter one: what tells a clip's block size.
rixsim::RixSimBytes ReadHead(const std::filesystem::path& path)
{
    rixsim::RixSimBytes vHead(k2MB);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(vHead.data()), static_cast<std::streamsize>(vHead.size()));
    vHead.resize(static_cast<size_t>(in.gcount()));
    return vHead;
}

struct FolderFile {
    std::string szPath;
    std::filesystem::path source;
    bool bDirectory = false;
    bool bClip = false;
    uint32_t nBlockSize = 0;  // as the clip's bytes show it
};
}  // namespace

int main(int argc, char** argv)
{
    rixsim::RixSimConfig config;
    config._nFtpPort = 2121;
    config._nGbePort = 7010;
    std::filesystem::path root;
    uint32_t nBlockOption = 0;
    std::string szRecord;
    double dRecordRate = 50;
    std::string szVersion = "7.07";
    std::vector<rixsim::RixSimFault> vFaults;
    for (int i = 1; i < argc; i += 2) {
        std::string szOption = argv[i];
        if (szOption == "--help" || szOption == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(rixsim::kRixSimFaultUsage, stdout);
            return 0;
        }
        if (szOption != "--root" && szOption != "--address" && szOption != "--port" && szOption != "--gbe-port" &&
            szOption != "--block-size" && szOption != "--record" && szOption != "--record-rate" &&
            szOption != "--version" && szOption != "--fault")
            return Usage("unknown option " + szOption);
        if (i + 1 >= argc)
            return Usage(szOption + " needs a value");
        const std::string szValue = argv[i + 1];
        char* pEnd = nullptr;
        unsigned long n = std::strtoul(argv[i + 1], &pEnd, 10);
        const bool bNumber = !szValue.empty() && std::isdigit(static_cast<unsigned char>(szValue[0])) && *pEnd == '\0';
        if (szOption == "--root") {
            root = szValue;
        } else if (szOption == "--version") {
            if (szValue.empty() || szValue.find_first_not_of("0123456789.") != std::string::npos)
                return Usage("--version " + szValue + ": a version is digits and dots (7.07)");
            szVersion = szValue;
        } else if (szOption == "--fault") {
            std::string szError;
            const auto faults = rixsim::ParseRixSimFaultOption(szValue, &szError);
            if (!faults)
                return Usage(szError);
            vFaults.insert(vFaults.end(), faults->begin(), faults->end());
        } else if (szOption == "--record") {
            szRecord = "/" + std::filesystem::path(szValue).lexically_normal().generic_string();
        } else if (szOption == "--record-rate") {
            dRecordRate = std::strtod(argv[i + 1], &pEnd);
            if (szValue.empty() || *pEnd != '\0' || !(dRecordRate > 0 && dRecordRate <= 1000))
                return Usage("--record-rate " + szValue + ": fields a second, above 0 and up to 1000");
        } else if (szOption == "--address") {
            if (!IsDottedIpv4(szValue))
                return Usage("--address " + szValue +
                             ": not an IPv4 address in dotted form (a host name is not taken)");
            config._szBindAddress = szValue;
        } else if (szOption == "--port" || szOption == "--gbe-port") {
            if (!bNumber || n > 65535)
                return Usage(szOption + " " + szValue + ": not a port number (0 to 65535)");
            (szOption == "--port" ? config._nFtpPort : config._nGbePort) = uint16_t(n);
        } else if (!bNumber || (n != 2 && n != 8)) {
            return Usage("--block-size " + szValue + ": the block size is 2 or 8 (MB)");
        } else {
            nBlockOption = n == 2 ? k2MB : k8MB;
        }
    }
    std::error_code ec;
    if (root.empty())
        return Usage("--root <folder> is required");
    if (!std::filesystem::exists(root, ec))
        return Usage("--root " + root.string() + ": no such folder");
    if (!std::filesystem::is_directory(root, ec))
        return Usage("--root " + root.string() + ": not a folder");

    std::vector<FolderFile> files;
    const FolderFile* p2MB = nullptr;
    const FolderFile* p8MB = nullptr;
    // A folder or file that cannot be read is named, never an abort.
    std::filesystem::recursive_directory_iterator walk(root, ec), walkEnd;
    std::filesystem::path last = root;  // the folder a failed step was entering
    for (; !ec && walk != walkEnd; walk.increment(ec)) {
        const std::filesystem::directory_entry& entry = *walk;
        FolderFile file;
        file.szPath = "/" + entry.path().lexically_relative(root).generic_string();
        file.source = entry.path();
        file.bDirectory = entry.is_directory(ec);
        last = file.bDirectory ? entry.path() : root;
        if (!file.bDirectory) {
            // A FIFO or device would hold the read, and the start, for as long as nothing writes to it.
            std::error_code typeError;
            if (!entry.is_regular_file(typeError)) {
                std::fprintf(stderr, "rixsim: cannot read %s: not a regular file\n", entry.path().c_str());
                return 1;
            }
            std::string szExt = entry.path().extension().string();
            for (char& c : szExt)
                c = char(std::toupper(static_cast<unsigned char>(c)));
            file.bClip = szExt == ".CLP" || szExt == ".TRN";
            file.nBlockSize = file.bClip ? ClipBlockSize(ReadHead(entry.path())) : 0;
        }
        files.push_back(std::move(file));
    }
    if (ec) {
        std::fprintf(stderr, "rixsim: cannot read %s: %s\n", last.c_str(), ec.message().c_str());
        return 1;
    }
    for (const FolderFile& file : files) {
        if (file.nBlockSize == k2MB && !p2MB)
            p2MB = &file;
        if (file.nBlockSize == k8MB && !p8MB)
            p8MB = &file;
    }
    uint32_t nBlockSize = nBlockOption;
    if (nBlockOption) {
        const FolderFile* pOther = nBlockOption == k2MB ? p8MB : p2MB;
        if (pOther) {
            std::fprintf(stderr, "rixsim: %s holds %u MB blocks, not the %u MB of --block-size\n",
                         pOther->szPath.c_str(), pOther->nBlockSize >> 20, nBlockOption >> 20);
            return 1;
        }
    } else if (p2MB && p8MB) {
        std::fprintf(stderr,
                     "rixsim: %s mixes 2 MB clips (%s) and 8 MB clips (%s); a server keeps one block size: serve "
                     "them from separate folders\n",
                     root.c_str(), p2MB->szPath.c_str(), p8MB->szPath.c_str());
        return 1;
    } else {
        nBlockSize = p2MB ? k2MB : k8MB;
    }
    config._vWelcome = rixsim::RixSimWelcome(
        nBlockSize == k2MB ? rixsim::RixSimWelcomeStyle::Block2 : rixsim::RixSimWelcomeStyle::Standard, szVersion);
    config._nStoreBlockSize = nBlockSize;

    rixsim::CRixSimServer server(config);
    for (const rixsim::RixSimFault& fault : vFaults)
        server.AddFault(fault);
    for (const FolderFile& file : files) {
        if (file.bDirectory) {
            server.Store().AddDirectory(file.szPath);
        } else if (!server.Store().LoadFile(file.szPath, file.source, file.bClip ? nBlockSize : 0)) {
            std::fprintf(stderr, "rixsim: cannot read %s\n", file.source.c_str());
            return 1;
        }
    }

    std::unique_ptr<rixsim::CRixSimRecorder> recorder;
    if (!szRecord.empty()) {
        auto info = server.Store().Info(szRecord);
        if (!info || info->_nBlockSize == 0 || info->_nSize == 0) {
            std::fprintf(stderr, "rixsim: --record %s: not a clip of the folder\n", szRecord.c_str() + 1);
            return 1;
        }
        // The clip is taken apart into its blocks and recorded anew; its sequence follows it.
        const rixsim::RixSimBytes vClip = server.Store().FileData(szRecord);
        std::vector<rixsim::RixSimBytes> vBlocks;
        for (size_t n = 0; n < vClip.size(); n += nBlockSize)
            vBlocks.emplace_back(
                vClip.begin() + static_cast<std::ptrdiff_t>(n),
                vClip.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(n + nBlockSize, vClip.size())));
        const std::string szXmlPath = szRecord.substr(0, szRecord.rfind('.')) + ".XML";
        const rixsim::RixSimBytes vXml = server.Store().FileData(szXmlPath);
        const std::string szXml(vXml.begin(), vXml.end());
        recorder = std::make_unique<rixsim::CRixSimRecorder>(server.Store(), szRecord, std::move(vBlocks), nBlockSize,
                                                             dRecordRate, 1, szXml);
        recorder->Start();
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (!server.Start()) {
        std::fprintf(stderr, "rixsim: cannot listen on %s, %s\n", config._szBindAddress.c_str(),
                     server.StartError().c_str());
        return 1;
    }
    std::printf("rixsim: serving %s with %u MB blocks, FTP on %s:%u, GbE on port %u\n", root.c_str(), nBlockSize >> 20,
                config._szBindAddress.c_str(), server.FtpPort(), server.GbePort());
    std::fflush(stdout);
    int nSignal = 0;
    sigwait(&signals, &nSignal);
    if (recorder)
        recorder->Abandon();
    server.Stop();
    return 0;
}
