// korvel-station's window (Qt): a tile per port, the batch, the last
// failures and the job, drawn from what the toolkit-free StationControl says.
#pragma once

#include <QWidget>

#include <vector>

#include "shell/station_control.h"

class QGridLayout;
class QLabel;
class QListWidget;
class QPushButton;

namespace qtshell {

class TileWidget;

class StationWindow final : public QWidget {
public:
    explicit StationWindow(shell::StationWindowOptions options);

    void Start();
    void Stop() { m_control.Stop(), Refresh(); }
    bool Running() const { return m_control.Running(); }
    int ExitCode() const { return m_control.ExitCode(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Refresh();  // on the window's thread

    shell::StationControl m_control;
    QLabel* m_job = nullptr;
    QLabel* m_batch = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QGridLayout* m_grid = nullptr;
    QListWidget* m_failures = nullptr;
    std::vector<TileWidget*> m_tiles;
};

}  // namespace qtshell
