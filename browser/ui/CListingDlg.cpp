#include "browser/ui/CListingDlg.h"

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <thread>

CListingDlg::CListingDlg(const QString& text, QWidget* parent) : QDialog(parent)
{
    setWindowTitle("Listing ...");
    setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(this);
    _pText = new QLabel(text, this);
    layout->addWidget(_pText);
    auto* busy = new QProgressBar(this);
    busy->setRange(0, 0);
    busy->setMinimumWidth(300);
    layout->addWidget(busy);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    _pCancel = buttons->button(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::rejected, this, &CListingDlg::reject);
    layout->addWidget(buttons);
}

QString CListingDlg::Text() const
{
    return _pText->text();
}

void CListingDlg::Run(const std::function<void(const std::atomic<bool>& cancel)>& work)
{
    QEventLoop loop;
    bool done = false;
    QTimer showLater;
    showLater.setSingleShot(true);
    connect(&showLater, &QTimer::timeout, this, [this, &done] {
        if (!done)
            show();
    });
    std::thread worker([&] {
        work(_bCancel);
        QMetaObject::invokeMethod(
            &loop,
            [&] {
                done = true;
                loop.quit();
            },
            Qt::QueuedConnection);
    });
    showLater.start(kShowAfterMs);
    loop.exec();
    // Only a program on its way out leaves the loop before the listing's end: the listing is then cancelled, and
    // waited for until it sees the cancel, since it works on this dialog's state.
    if (!done)
        _bCancel = true;
    worker.join();
    showLater.stop();
    hide();
}

void CListingDlg::reject()
{
    // The listing ends within a moment; the box goes with it.
    _bCancel = true;
    _pCancel->setEnabled(false);
    _pText->setText(_pText->text() + "\nCancelling ...");
}
