#pragma once

#include <QDialog>
#include <atomic>
#include <functional>

class QLabel;
class QPushButton;

// The wait of a server listing. The listing runs on a thread of its own while the window goes on drawing; one that
// takes more than a moment shows this modal box (what is listed, a busy bar, Cancel), so a server that stalls or
// breaks off never freezes the window. Cancel (or Escape, or closing the box) sets the flag the listing watches;
// the box stays until the listing has returned.
class CListingDlg : public QDialog
{
    Q_OBJECT
public:
    // How long a listing runs before the box shows: a quick one shows none.
    static constexpr int kShowAfterMs = 400;

    CListingDlg(const QString& text, QWidget* parent = nullptr);

    // Runs the work to its end on a thread of its own, the window's events flowing meanwhile.
    void Run(const std::function<void(const std::atomic<bool>& cancel)>& work);
    bool Cancelled() const { return _bCancel; }
    QString Text() const;
    QPushButton* CancelButton() const { return _pCancel; }

public slots:
    void reject() override;

private:
    QLabel* _pText = nullptr;
    QPushButton* _pCancel = nullptr;
    std::atomic<bool> _bCancel{false};
};
