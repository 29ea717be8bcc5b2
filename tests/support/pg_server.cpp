#include "pg_server.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace pgtest {

namespace fs = std::filesystem;

namespace {

// The newest server Debian installed.
std::string ServerBin()
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        if (fs::exists(entry.path() / "bin" / "initdb")) found.push_back((entry.path() / "bin").string());
    }
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(fs::path(a).parent_path().filename().string()) <
               std::stoi(fs::path(b).parent_path().filename().string());
    });
    return found.empty() ? "" : found.back();
}

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

PgServer::PgServer(bool tcp) : m_tcp(tcp)
{
    m_bin = ServerBin();
    if (m_bin.empty()) {
        m_why = "no PostgreSQL server in /usr/lib/postgresql (Debian's postgresql package)";
        return;
    }
    m_data = (m_dir / "data").string();
    m_port = tcp ? FreePort() : 5432;
    // The server refuses to run as root: then it runs as nobody, in a folder nobody owns.
    if (::geteuid() == 0) {
        m_as = "setpriv --reuid=nobody --regid=nogroup --clear-groups -- ";
        if (::chown(m_dir.path().c_str(), 65534, 65534) != 0) {
            m_why = "cannot give the server's folder to nobody";
            return;
        }
    }
    int status = 0;
    const std::string init = Run(
        m_as + Quote(m_bin + "/initdb") + " -D " + Quote(m_data) + " -U korvel -A trust -E UTF8 --locale=C --no-sync",
        &status);
    if (status != 0) {
        m_why = "initdb failed: " + init;
        return;
    }
    if (!Start()) return;
    const std::string made = Psql("CREATE DATABASE line");
    if (made.find("ERROR") != std::string::npos) {
        m_why = "cannot create the test's database: " + made;
        return;
    }
    m_ok = true;
}

PgServer::~PgServer()
{
    if (!m_data.empty() && fs::exists(fs::path(m_data) / "postmaster.pid")) {
        Run(m_as + Quote(m_bin + "/pg_ctl") + " -D " + Quote(m_data) + " -m immediate -w stop");
    }
}

std::string PgServer::Run(const std::string& command, int* status) const
{
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        if (status) *status = -1;
        return "cannot run " + command;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

bool PgServer::Start()
{
    const std::string listen = m_tcp ? "127.0.0.1" : "";
    const std::string options = "-k " + m_dir.path().string() + " -p " + std::to_string(m_port) +
                                " -c listen_addresses=" + (listen.empty() ? "''" : listen) +
                                " -c fsync=off -c max_connections=60";
    int status = 0;
    const std::string out = Run(m_as + Quote(m_bin + "/pg_ctl") + " -D " + Quote(m_data) + " -l " +
                                    Quote((m_dir / "server.log").string()) + " -o " + Quote(options) + " -w start",
                                &status);
    if (status != 0) m_why = "pg_ctl start failed: " + out + Run("cat " + Quote((m_dir / "server.log").string()));
    return status == 0;
}

bool PgServer::Stop()
{
    int status = 0;
    Run(m_as + Quote(m_bin + "/pg_ctl") + " -D " + Quote(m_data) + " -m fast -w stop", &status);
    return status == 0;
}

std::string PgServer::Url(const std::string& user) const
{
    return "host=" + m_dir.path().string() + " port=" + std::to_string(m_port) + " dbname=line user=" + user;
}

std::string PgServer::TcpUrl(const std::string& user) const
{
    return "postgresql://" + user + "@127.0.0.1:" + std::to_string(m_port) + "/line";
}

std::string PgServer::Psql(const std::string& sql) const
{
    const fs::path file = m_dir / "query.sql";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << sql;
    const std::string database = sql.rfind("CREATE DATABASE", 0) == 0 ? "postgres" : "line";
    return Run("psql -X -q -At -v ON_ERROR_STOP=1 -h " + Quote(m_dir.path().string()) + " -p " +
               std::to_string(m_port) + " -U korvel -d " + database + " -f " + Quote(file.string()));
}

}  // namespace pgtest
