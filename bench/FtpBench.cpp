// Downloads and uploads a 1 GiB file through pyftpdlib and through vsftpd on loopback with this client and with curl,
// in the same run, and prints the rates and their ratio. Usage: bench_ftp [size in MiB=1024] [runs=2]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchArgs.h"
#include "ftp/AsyncFTP.h"
#include "ftp/CKorvoFtpClient.h"
#include "tests/support/PyFtpServer.h"
#include "tests/support/VsftpdServer.h"

namespace fs = std::filesystem;

namespace
{
constexpr uint32_t kChunk = 8 << 20;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds of a curl run, or -1 when it failed.
double RunCurl(const std::string& args)
{
    double start = Now();
    int rc = std::system(("curl -s -S " + args).c_str());
    return rc == 0 ? Now() - start : -1;
}

// The caller's buffer is made before the clock starts, as curl's is.
double Download(const std::string& url, uint64_t size, std::vector<uint8_t>& buf)
{
    CKorvoFtpClient client("");
    double start = Now();
    if (client.OpenFile(url, CKorvoFtpClient::kRetrieve, 0, 0) != 0)
        return -1;
    uint64_t total = 0;
    for (;;) {
        int64_t count = 0;
        if (client.FtpReadFile(buf.data(), kChunk, &count) != 0)
            return -1;
        total += static_cast<uint64_t>(count);
        if (count < kChunk)
            break;
    }
    double seconds = Now() - start;
    return total == size ? seconds : -1;
}

// The client's own file upload: it reads the next block while the current one goes out.
double Upload(CKorvoFtpClient& client, const std::string& url, const fs::path& source)
{
    double start = Now();
    return client.UploadFile(source.string(), url) == 0 ? Now() - start : -1;
}

constexpr const char* kUsage =
    "usage: bench_ftp [folder to work in, default the temporary one] [size in MiB, 1 to 65536, default 1024]\n"
    "                 [runs, 1 to 100, default 2]\n"
    "Downloads and uploads a file of that size through pyftpdlib and through vsftpd on loopback with this client\n"
    "and curl, the best of the runs. Its files lie in a folder of its own inside the one given, removed at the end.\n";

// 1 for a line that FAILED, else 0.
int Report(const char* server, const char* what, double mine, double curl, uint64_t size)
{
    double mib = static_cast<double>(size) / (1 << 20);
    if (mine <= 0 || curl <= 0) {
        std::printf("%-10s %-18s FAILED (client %.3f s, curl %.3f s)\n", server, what, mine, curl);
        return 1;
    }
    std::printf("%-10s %-18s client %8.1f MiB/s   curl %8.1f MiB/s   ratio client/curl %.2f\n", server, what,
                mib / mine, mib / curl, curl / mine);
    return 0;
}

// The best of the runs of each transfer through the server at base, which serves the folder served; 0 when every
// upload stored the whole file and no line FAILED.
int Measure(const char* server, const std::string& base, const fs::path& served, const fs::path& source, uint64_t size,
            int runs)
{
    std::printf("FTP on loopback through %s, %.0f MiB, best of %d runs\n", server,
                static_cast<double>(size) / (1 << 20), runs);
    std::vector<uint8_t> buf(kChunk);
    double best[5] = {1e9, 1e9, 1e9, 1e9, 1e9};
    for (int run = 0; run < runs; ++run) {
        // Each transfer starts with nothing left to write back, so that none is held up by the uploads before it.
        double t[5];
        ::sync();
        t[0] = Download(base + "source.bin", size, buf);
        ::sync();
        t[1] = RunCurl("-o /dev/null " + base + "source.bin");
        ::sync();
        CKorvoFtpClient client("");
        t[2] = Upload(client, base + "up_client.bin", source);
        client.Close(true, false);
        ::sync();
        AsyncFTP async;
        t[3] = Upload(async, base + "up_async.bin", source);
        async.Close(true, false);
        ::sync();
        t[4] = RunCurl("-T " + source.string() + " " + base + "up_curl.bin");
        for (int i = 0; i < 5; ++i)
            best[i] = t[i] < 0 || best[i] < 0 ? -1 : std::min(best[i], t[i]);
    }
    int status = 0;
    for (const char* name : {"up_client.bin", "up_async.bin", "up_curl.bin"}) {
        std::error_code error;
        if (fs::file_size(served / name, error) != size) {
            std::printf("%s has the wrong size\n", name);
            status = 1;
        }
        // The next server writes its own.
        fs::remove(served / name, error);
    }
    status |= Report(server, "download", best[0], best[1], size);
    status |= Report(server, "upload", best[2], best[4], size);
    status |= Report(server, "upload (AsyncFTP)", best[3], best[4], size);
    return status;
}
}  // namespace

int main(int argc, char** argv)
{
    bench::ReadOptions(argc, argv, 3, kUsage);
    const uint64_t size = bench::CountArgument(argc, argv, 2, 1, 65536, 1024, "size in MiB", kUsage) << 20;
    const int runs = static_cast<int>(bench::CountArgument(argc, argv, 3, 1, 100, 2, "runs", kUsage));
    const bench::ScratchFolder scratch(argv[0], bench::FolderArgument(argc, argv, fs::temp_directory_path()),
                                       "korvo-bench-ftp");
    fs::path root = scratch.Path();
    fs::create_directories(root / "served");
    fs::path source = root / "served" / "source.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<uint32_t> block(kChunk / 4);
        std::mt19937 rng(1);
        for (uint64_t done = 0; done < size; done += kChunk) {
            for (auto& v : block)
                v = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(std::min<uint64_t>(kChunk, size - done)));
        }
    }
    int status = 0;
    {
        testsupport::PyFtpServer server(root / "served");
        if (!server.IsRunning()) {
            std::fprintf(stderr, "pyftpdlib did not start\n");
            return 1;
        }
        status |= Measure("pyftpdlib", "ftp://" + server.Address() + "/", root / "served", source, size, runs);
    }
    {
        // The root stays the benchmark's; the uploads go to the folder handed to the server.
        testsupport::VsftpdServer server(root, root / "served");
        if (!server.IsRunning()) {
            std::fprintf(stderr, "vsftpd did not start: %s\n", server.Failure().c_str());
            status = 1;
        } else {
            status |= Measure("vsftpd", "ftp://" + server.Address() + "/served/", root / "served", source, size, runs);
        }
    }
    fs::remove_all(root);
    return status;
}
