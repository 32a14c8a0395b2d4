/*
 * Shows the cloud service's web pages in an in-memory browser and turns the cookies they set into
 * a dialog result. PrepareCloudWebPages runs before the application object exists and
 * InitCloudWebPages after it. Showing the dialog then opens a session and loads its page. Cookies
 * go into the session and restart a short timer, and when that runs out the session decides
 * whether to accept, load another page or wait. Certificate errors and failed loads meet in
 * Refuse, which shows one error box a load.
 */
#include "cloud_web_dialog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QShortcut>
#include <QSslCertificate>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "cloud_page_trust.h"
#include "devmgr_dlg.h"
#include "message_box.h"
#include "language.h"
#include "text_ids.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

// Chromium's code for a navigation cut short by another one.
constexpr int kNavigationAborted = -3;

// Set when the sandbox was turned off; said once, when the browser first
// starts.
std::atomic<bool> g_sandbox_off{false};

void SaySandboxOff()
{
    // The sandbox flag is tested before the exchange, so a call made while the sandbox is on does
    // not use up the one notice.
    static std::atomic<bool> said{false};
    if (g_sandbox_off.load() && !said.exchange(true))
        std::fprintf(stderr, "talvoro cloud pages: running as root, so the browser runs without its sandbox "
                             "(Chromium will not start as root with it)\n");
}

}  // namespace

void PrepareCloudWebPages()
{
    static std::atomic<bool> done{false};
    if (done.exchange(true))
        return;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Qt WebEngine reports its start (GL implementation, the browser's
    // parameters) in many lines on stderr; QT_LOGGING_RULES asks for them.
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    // A value already in the environment is left alone, and then the notice is not printed either.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        g_sandbox_off = true;
    }
}

bool InitCloudWebPages()
{
    const QString helper =
        qEnvironmentVariableIsSet("QTWEBENGINEPROCESS_PATH")
            ? qEnvironmentVariable("QTWEBENGINEPROCESS_PATH")
            : QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
    // isExecutable is also false for a file that does not exist, so a missing helper and one that
    // cannot be run both turn the pages off.
    const bool ok = QFileInfo(helper).isExecutable();
    SetCloudWebPagesAvailable(ok);
    return ok;
}

// The dialog's page: script console output dropped (the page may log
// what the operator typed), certificate errors decided by the dialog.
class CloudWebPage : public QWebEnginePage {
public:
    // The page gets a profile but no parent object, so nothing but the dialog's destructor frees
    // it.
    CloudWebPage(QWebEngineProfile* profile, CCloudAccountLoginDlg* dialog) : QWebEnginePage(profile), dialog_(dialog)
    {
        connect(this, &QWebEnginePage::certificateError, this,
                [this](const QWebEngineCertificateError& error) { Decide(error); });
    }

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    void Decide(QWebEngineCertificateError error)
    {
        const std::string host = error.url().host().toStdString();
        bool trusted = false;
        // Only an unknown issuer can be overruled, and only on the session's own page host. Other
        // errors, such as an expired certificate, and other hosts are refused without looking at
        // the CA file. The session test comes first because PageHost is called through that
        // pointer.
        if (error.type() == QWebEngineCertificateError::CertificateAuthorityInvalid && dialog_->session_ &&
            host == dialog_->session_->PageHost()) {
            std::vector<std::string> chain;
            for (const QSslCertificate& c : error.certificateChain())
                chain.push_back(c.toPem().toStdString());
            trusted = ChainTrustedByCaFile(chain, host, CloudDialogService(dialog_->env_).ca_file);
        }
        if (trusted) {
            error.acceptCertificate();
            return;
        }
        error.rejectCertificate();
        // If the load then fails as well, the loadingChanged handler calls Refuse again, and
        // refused_ keeps that to one box.
        dialog_->Refuse();
    }

    CCloudAccountLoginDlg* dialog_;
};

// Builds profile, page and view in that order, since each needs the one before it. Nothing is
// loaded yet: the session is made on first show, so handlers that can fire earlier test session_.
CCloudAccountLoginDlg::CCloudAccountLoginDlg(CloudDialogEnv env, QWidget* parent)
    : QDialog(parent), env_(std::move(env))
{
    SaySandboxOff();
    setWindowTitle(QString::fromStdString(CtrlText(kCloudPageTitle)));
    resize(720, 486);
    // No storage name: an off-the-record profile, nothing on disk.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    page_ = new CloudWebPage(profile_, this);
    view_ = new QWebEngineView(this);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    // The browser keeps the keys it is given: Escape reaches the dialog as
    // a shortcut.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QDialog::reject);

    quiet_ = new QTimer(this);
    quiet_->setSingleShot(true);
    quiet_->setInterval(kCloudCookieQuietMs);
    connect(quiet_, &QTimer::timeout, this, [this] { Decide(); });

    QWebEngineCookieStore* cookies = profile_->cookieStore();
    connect(cookies, &QWebEngineCookieStore::cookieAdded, this,
            [this](const QNetworkCookie& c) { CookieAdded(c.domain(), c.name(), c.value()); });
    // A removal updates the session but does not start the timer: only an added cookie can lead to
    // a decision.
    connect(cookies, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie& c) {
        if (session_)
            session_->RemoveCookie(c.domain().toStdString(), c.name().toStdString());
    });
    // The signal also reports started and stopped loads, which are neither counted nor refused. An
    // aborted navigation counts as finished but shows no error, because another navigation has
    // taken its place.
    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus)
            ++loads_finished_;
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
            return;
        ++loads_finished_;
        if (info.errorCode() != kNavigationAborted)
            Refuse();
    });
}

// The view and the profile are children of the dialog and would otherwise be deleted by QObject
// after this body, in an order not chosen here. Deleting them by hand takes them off the child
// list, so they are not freed twice.
CCloudAccountLoginDlg::~CCloudAccountLoginDlg()
{
    quiet_->stop();
    // The page goes before its profile.
    delete view_;
    delete page_;
    delete profile_;
}

// Only the first show opens the page. Showing the dialog again, or after a direct call of Open,
// keeps the running session.
void CCloudAccountLoginDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!session_)
        Open();
}

void CCloudAccountLoginDlg::Open()
{
    CloudPageSession::Env e;
    e.settings = [this] { return CloudDialogSettings(env_); };
    e.save_server = [this](int server) { SaveCloudServer(env_, server); };
    e.language_id = [this] { return CloudDialogLanguage(env_); };
    e.endpoint = [this](int server, const std::string& language) {
        return CloudDialogEndpoint(env_, server, language);
    };
    const CloudServiceSettings service = CloudDialogService(env_);
    e.hosts = service.hosts;
    e.scheme = service.scheme;
    // Mode and result record are fixed here, so SetMode and SetResult must come before. Without a
    // caller's record the session writes to none_, which lives as long as the dialog.
    session_ = std::make_unique<CloudPageSession>(std::move(e), result_ ? result_ : &none_, mode_);
    Load();
}

int CCloudAccountLoginDlg::Mode() const { return session_ ? session_->Mode() : mode_; }

std::string CCloudAccountLoginDlg::PageUrl() const { return session_ ? session_->PageUrl() : std::string(); }

std::string CCloudAccountLoginDlg::CookieText() const { return session_ ? session_->CookieText() : std::string(); }

// Needs session_. Clearing refused_ lets the new page report an error of its own.
void CCloudAccountLoginDlg::Load()
{
    refused_ = false;
    page_->load(QUrl(QString::fromStdString(session_->PageUrl())));
}

// Starting a running timer begins its interval again. With 100 ms, cookies taken at 0, 40 and 90
// ms lead to a single Decide at about 190 ms. A cookie for which the session returns false does
// not prolong the wait.
void CCloudAccountLoginDlg::CookieAdded(const QString& domain, const QByteArray& name, const QByteArray& value)
{
    if (session_ && session_->AddCookie(domain.toStdString(), name.toStdString(), value.toStdString()))
        quiet_->start();
}

void CCloudAccountLoginDlg::Decide()
{
    if (!session_)
        return;
    switch (session_->Decide()) {
    case CloudPageSession::kAccept: accept(); break;
    case CloudPageSession::kLoad:
        // The next page starts without the last one's result.
        profile_->cookieStore()->deleteAllCookies();
        Load();
        break;
    // Nothing is rearmed here: the next cookie the session takes starts the timer again.
    case CloudPageSession::kWait: break;
    }
}

void CCloudAccountLoginDlg::Refuse()
{
    if (refused_)
        return;
    // Set before the box is queued, so further errors of this page add no second one. The dialog
    // is the timer's context, so the box is dropped if the dialog is destroyed first.
    refused_ = true;
    // Not from inside the browser's callback: the box runs an event loop.
    QTimer::singleShot(0, this, [this] { ShowErrorBox(kAppNetworkError, this); });
}

CloudWebPageRunner CloudWebPages(CloudDialogEnv env)
{
    return [env = std::move(env)](QWidget* page, int mode, CloudPageResult* result) {
        // Each run builds a new dialog from a copy of env, so no cookies or session carry over.
        // Result and mode are set before exec, because showing the dialog reads them. The return
        // value is QDialog's: Accepted after accept(), Rejected after Escape.
        CCloudAccountLoginDlg dialog(env, page);
        dialog.SetResult(result);
        dialog.SetMode(mode);
        return dialog.exec();
    };
}

}  // namespace talvoro
