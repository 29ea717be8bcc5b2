/*
 * Runs a throwaway PostgreSQL cluster in a temporary directory for as long as a PgServer lives.
 * The constructor finds the binaries, runs initdb, starts the server and creates the database
 * "line"; a step that fails leaves its reason in m_why and returns before m_ok is set. The server
 * is forked through Spawn's own thread, while initdb, psql and the probes go through Run and
 * popen. m_mutex and m_wake guard the hand-over between Spawn and that thread.
 */
#include "pg_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>
#include <functional>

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
    // Compared as numbers, since as text "9" would sort after "15". The version is the folder
    // above bin: /usr/lib/postgresql/15/bin gives 15.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(fs::path(a).parent_path().filename().string()) <
               std::stoi(fs::path(b).parent_path().filename().string());
    });
    return found.empty() ? "" : found.back();
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The address still has port 0, which makes the kernel pick a free one; getsockname then tells
    // which. If either call fails, the result is 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

PgServer::PgServer(bool tcp) : m_tcp(tcp)
{
    m_bin = ServerBin();
    if (m_bin.empty()) {
        m_why = "no PostgreSQL server in /usr/lib/postgresql (Debian's postgresql package)";
        return;
    }
    m_data = (m_dir / "data").string();
    // Without TCP the number merely names the socket file in this object's own directory, so
    // several servers can use 5432 at once.
    m_port = tcp ? FreePort() : 5432;
    // The server refuses to run as root: then it runs as nobody, in a folder nobody owns.
    if (::geteuid() == 0) {
        m_as = "setpriv --reuid=nobody --regid=nogroup --clear-groups -- ";
        // Must come before initdb, which as nobody has to create the data directory in here.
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
    // Psql returns text and no status, so a failure shows as psql's ERROR message, which Run
    // merges into the output.
    const std::string made = Psql("CREATE DATABASE line");
    if (made.find("ERROR") != std::string::npos) {
        m_why = "cannot create the test's database: " + made;
        return;
    }
    m_ok = true;
}

PgServer::~PgServer()
{
    // Stop, and a server that ended while starting, leave -1 here, and kill with -1 would signal
    // every process the test may signal. The server is reaped before the launcher thread is let
    // go, because that thread's end would itself send the server its parent-death signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGQUIT);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    {
        // Set under the lock, so the launcher cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_launcher.joinable()) m_launcher.join();
}

// A child's parent-death signal follows the thread that forked it: the
// server is forked by a thread that lives as long as this object, whichever
// thread of the test starts it.
pid_t PgServer::Spawn(const std::function<void()>& child)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Created at the first start and kept for later ones.
    if (!m_launcher.joinable()) {
        m_launcher = std::thread([this] {
            std::unique_lock<std::mutex> own(m_mutex);
            for (;;) {
                m_wake.wait(own, [this] { return m_stopping || m_job != nullptr; });
                if (m_stopping) return;
                const pid_t pid = ::fork();
                if (pid == 0) {
                    (*m_job)();
                    ::_exit(127);
                }
                // Clearing m_job is what tells Spawn the fork is done. A failed fork comes back
                // the same way, as -1 in m_spawned.
                m_job = nullptr;
                m_spawned = pid;
                m_wake.notify_all();
            }
        });
    }
    // A pointer to the caller's function is enough: Spawn does not return until the launcher has
    // cleared it, and the child works on its own copy of the memory.
    m_job = &child;
    m_spawned = 0;
    m_wake.notify_all();
    m_wake.wait(lock, [this] { return m_job == nullptr; });
    return m_spawned;
}

std::string PgServer::Run(const std::string& command, int* status) const
{
    std::string out;
    // Nothing of an emulated bus's preload reaches the server or psql.
    FILE* pipe = ::popen(("env -u LD_PRELOAD " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        if (status) *status = -1;
        return "cannot run " + command;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
    const int rc = ::pclose(pipe);
    // This is pclose's wait status, not an exit code: exit code 2 arrives as 512. Callers compare
    // it with 0 alone.
    if (status) *status = rc;
    return out;
}

bool PgServer::Start()
{
    // The server is the test's child, and dies with it however the test ends
    // (a time-out's SIGKILL too): no cluster outlives its test.
    const std::string log = (m_dir / "server.log").string();
    std::vector<std::string> args;
    if (::geteuid() == 0) {
        // Changing the user clears the parent-death signal set in the child, so setpriv has to set
        // it again after the switch. It then executes the server in its own place, so the forked
        // pid is still the server's.
        args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--pdeathsig", "SIGQUIT", "--"};
    }
    const std::vector<std::string> server = {m_bin + "/postgres",
                                             "-D",
                                             m_data,
                                             "-k",
                                             m_dir.path().string(),
                                             "-p",
                                             std::to_string(m_port),
                                             "-c",
                                             "listen_addresses=" + std::string(m_tcp ? "127.0.0.1" : ""),
                                             "-c",
                                             "fsync=off",
                                             "-c",
                                             "max_connections=60"};
    args.insert(args.end(), server.begin(), server.end());
    const pid_t pid = Spawn([&] {
        ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
        // Opened for appending, so a further start keeps the earlier log.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::unsetenv("LD_PRELOAD");
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not change before execvp.
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    });
    if (pid < 0) {
        m_why = "cannot start the server";
        return false;
    }
    m_pid = pid;
    // Ready once it takes a session.
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        // With WNOHANG this gives 0 while the server runs. Its pid means it has ended and is now
        // reaped, so m_pid is reset to keep the destructor from signalling a pid that may be
        // reused.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_why = "the server ended at its start: " + Run("cat '" + log + "'");
            return false;
        }
        const std::string probe =
            Run("pg_isready -q -h '" + m_dir.path().string() + "' -p " + std::to_string(m_port), &status);
        if (status == 0) return true;
        ::usleep(50 * 1000);
    }
    // Reached after 300 probes with 50 ms between them, so 15 s at the least. The process still
    // runs, and m_pid is kept for the destructor to end it.
    m_why = "the server did not get ready: " + Run("cat '" + log + "'");
    return false;
}

bool PgServer::Stop()
{
    if (m_pid < 0) return false;
    // A fast shutdown: every session is cut, as when the server's computer goes down cleanly.
    ::kill(m_pid, SIGINT);
    int status = 0;
    const bool ended = ::waitpid(m_pid, &status, 0) == m_pid;
    // The data directory and port stay as they were; just the process is gone.
    m_pid = -1;
    return ended;
}

std::string PgServer::Url(const std::string& user) const
{
    // A host that is a directory makes libpq connect through the Unix socket there, so this works
    // with or without TCP.
    return "host=" + m_dir.path().string() + " port=" + std::to_string(m_port) + " dbname=line user=" + user;
}

std::string PgServer::TcpUrl(const std::string& user) const
{
    // Needs a server built with tcp set; otherwise it listens on no address.
    return "postgresql://" + user + "@127.0.0.1:" + std::to_string(m_port) + "/line";
}

std::string PgServer::Psql(const std::string& sql) const
{
    const fs::path file = m_dir / "query.sql";
    // Passing the SQL in a file spares it the shell's quoting. The temporary stream closes at the
    // end of this statement, so the text is on disk before psql reads it. Each call rewrites the
    // same file, so calls on one server must not overlap.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << sql;
    // "line" does not exist while it is being created, so that statement connects to "postgres".
    // The test looks at the very start of the text and is case-sensitive.
    const std::string database = sql.rfind("CREATE DATABASE", 0) == 0 ? "postgres" : "line";
    return Run("psql -X -q -At -v ON_ERROR_STOP=1 -h " + Quote(m_dir.path().string()) + " -p " +
               std::to_string(m_port) + " -U korvel -d " + database + " -f " + Quote(file.string()));
}

}  // namespace pgtest
