// A PostgreSQL server of the test's own: a fresh cluster in a temporary
// folder (initdb, pg_ctl), on a socket in that folder and, when asked, on a
// loopback port; stopped and removed at the end, and ended with the test
// however it ends. Never a cluster of the machine's. Run as root, the server
// runs as nobody (it refuses root).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fixture.h"

namespace pgtest {

// A loopback TCP port nobody held a moment ago.
int FreePort();

class PgServer {
public:
    // `tcp`: it also listens on 127.0.0.1 at a free port.
    explicit PgServer(bool tcp = false);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool ok() const { return m_ok; }
    const std::string& why() const { return m_why; }
    // A libpq connection string for database "line" as `user` (the owner: "korvel").
    std::string Url(const std::string& user = "korvel") const;
    // The same on loopback TCP (tcp servers only).
    std::string TcpUrl(const std::string& user = "korvel") const;
    bool Stop();   // fast shutdown: every session is cut
    bool Start();  // the same cluster again
    // Runs SQL as the owner through psql; its output, rows as "a|b".
    std::string Psql(const std::string& sql) const;

private:
    std::string Run(const std::string& command, int* status = nullptr) const;
    pid_t Spawn(const std::function<void()>& child);
    std::string m_bin;
    fixture::TempDir m_dir;
    std::string m_data;
    int m_port = 0;
    int m_pid = -1;  // the server, a child of the test
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_launcher;
    bool m_stopping = false;
    const std::function<void()>* m_job = nullptr;
    pid_t m_spawned = 0;
    bool m_tcp = false;
    bool m_ok = false;
    std::string m_why;
    std::string m_as;  // the prefix that runs a command as the server's user
};

}  // namespace pgtest
