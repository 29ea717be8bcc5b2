// A session that counts its statements (each one round trip to the
// server), those whose text holds `only` where it is given.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ledger/db.h"

namespace pgtest {

class CountingDb final : public ledger::Db {
public:
    CountingDb(std::unique_ptr<ledger::Db> real, std::atomic<long>& count, std::string only = "")
        : m_real(std::move(real)), m_count(count), m_only(std::move(only))
    {
    }
    bool Exec(const std::string& sql, const std::vector<ledger::Value>& params, ledger::Rows* out, std::string& why,
              int timeoutMs) override
    {
        if (m_only.empty() || sql.find(m_only) != std::string::npos) ++m_count;
        return m_real->Exec(sql, params, out, why, timeoutMs);
    }
    std::string SqlState() const override { return m_real->SqlState(); }
    bool Broken() const override { return m_real->Broken(); }
    std::vector<std::string> Notifications(int timeoutMs) override { return m_real->Notifications(timeoutMs); }

private:
    std::unique_ptr<ledger::Db> m_real;
    std::atomic<long>& m_count;
    const std::string m_only;
};

}  // namespace pgtest
