// The cloud account's native dialogs against two HTTPS stand-ins for the
// cloud service (the China region's and the international server), over
// the real cloud client with the test CA: the login's outcomes, the
// server menu's switch to the other server, the account details, and a
// login that waits on a server that never answers.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "client_test_support.h"
#include "cloud_dialog_hooks.h"
#include "cloud_dialogs.h"
#include "cloud_seam.h"
#include "cloud_stub.h"
#include "device_list_workers.h"
#include "device_registry.h"
#include "fake_device_access.h"
#include "local_database.h"
#include "system/secret_box.h"
#include "user_store.h"
#include "settings_dir.h"

#include <fstream>
#include "text_ids.h"
#include "ui_test_support.h"

using namespace talvoro;
using testsupport::CloudStub;
using testsupport::StubReply;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("cloud_dialogs_stub"));

// The same key goes into the configuration file and into the clients, and the login request
// carries it as the last segment of its path.
constexpr char kKey[] = "0123456789ABCDEF0123456789ABCDEF";
// An unusual text, so that finding it in the captured error output could not be a coincidence.
constexpr char kPassword[] = "Pw-9f3!never-logged";

// Takes the expected text from ErrorBox in the client's language, so the tests depend on the error
// code and not on a fixed wording. The code must be one that has a box, because the result is
// dereferenced untested.
std::string ErrorText(int code) { return ErrorBox(ClientLanguage(), code)->text; }

// Each test gets two new stubs, a settings directory and an env_ whose endpoint chooses between
// the stubs, while the certificates are shared by the suite. env_.login stays unset, so logins go
// through the client factory that SetUp installs and TearDown removes.
class CloudDialogsStubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new testsupport::TestCertificates; }
    static void TearDownTestSuite()
    {
        delete certs_;
        certs_ = nullptr;
    }

    // Handed back to the caller so that RequestCloudFind can be built from the same key, CA file
    // and time-outs as the factory's clients.
    struct CloudOptions {
        CloudServiceSettings service;
        HttpOptions http;
    };
    // The dialogs' cloud clients: HTTPS trusting the test CA, with these time-outs.
    static CloudOptions UseCloudClients(int connect_ms, int total_ms)
    {
        CloudServiceSettings service;
        service.app_key = kKey;
        service.scheme = "https";
        service.ca_file = certs_->ca_file();
        HttpOptions http;
        http.connect_timeout_ms = connect_ms;
        http.total_timeout_ms = total_ms;
        http.ca_file = service.ca_file;
        // The empty binding is enough for logins, which carry no device records. A test may call
        // this again to replace the factory, as the silent server's test does for shorter
        // time-outs.
        SetCloudClientFactory(MakeCloudRequestFactory(service, {}, http));
        return {service, http};
    }
    void SetUp() override
    {
        // The stubs need the certificates to speak HTTPS. A fatal failure here ends SetUp, and the
        // test body is then not run.
        ASSERT_TRUE(certs_->Made());
        china_ = std::make_unique<CloudStub>(certs_->server);
        intl_ = std::make_unique<CloudStub>(certs_->server);
        ASSERT_TRUE(china_->Running() && intl_->Running());
        // The ports are copied because a test may destroy a stub: the endpoint function below then
        // still names the old port, where nobody answers.
        china_port_ = china_->Port();
        intl_port_ = intl_->Port();
        // The service is configured: [Cloud] names the key the clients use.
        std::ofstream(dir_.ConfigFile()) << "[Cloud]\nAppKey=" << kKey << "\n";
        // The file has to be complete before it is read. The temporary stream above is closed at
        // the end of its own statement, which writes its text out.
        settings_ = std::make_unique<ClientSettings>(dir_.Env());
        settings_->ReadSettings();
        settings_->ReadCloudSettings();
        const CloudOptions cloud = UseCloudClients(2000, 3000);
        env_.settings = settings_.get();
        // With this language and no server setting, the selection rule gives the international
        // server.
        env_.language_id = [] { return std::string("0409"); };
        // Host1 and Host2 of [Cloud] stand on the two stubs.
        env_.endpoint = [this](int server, const std::string& language) {
            // The real selection rule runs over the made-up hosts "1" and "2", which only mark its
            // choice. The address handed out is the loopback one in both cases, and the port leads
            // to the stub chosen.
            AppSettings s;
            s.cloud_server = uint8_t(server);
            const bool china = ChooseCloudEndpoint(s, language, CloudHosts{"1", "2"}).host == "1";
            return CloudEndpoint{"127.0.0.1", china ? china_port_ : intl_port_};
        };
        env_.find = RequestCloudFind(cloud.service, cloud.http);
        // A login that succeeds writes 2 and 0 here, so a record still holding -1 and 1 was not
        // touched.
        result_.opttype = -1;
        result_.status = 1;
    }
    void TearDown() override
    {
        // Calls may outlive their dialog, so this waits for them to end before the factory is
        // taken away and the fixture's stubs and settings are destroyed.
        EXPECT_TRUE(CloudCallGate::WaitAllDone(std::chrono::seconds(30)));
        SetCloudClientFactory(nullptr);
    }

    // Login() returns before the answer is there, and the wait must keep the event loop running
    // for the dialog to handle it. On return the boxes and the result can be checked.
    void LogIn(CCloudLoginXP& d, const char* account, const char* password)
    {
        d.AccountBox()->setText(account);
        d.PasswordBox()->setText(password);
        d.Login();
        ui_test::RunUntil([&] { return !d.LoginRunning(); });
    }

    static testsupport::TestCertificates* certs_;
    client_test::SettingsDir dir_{"cloud_dialogs_stub"};
    std::unique_ptr<ClientSettings> settings_;
    std::unique_ptr<CloudStub> china_, intl_;
    int china_port_ = 0, intl_port_ = 0;
    CloudDialogEnv env_;
    CloudPageResult result_;
    ui_test::ScriptedPresenter boxes_;
};
testsupport::TestCertificates* CloudDialogsStubTest::certs_ = nullptr;

TEST_F(CloudDialogsStubTest, LoginOutcomes)
{
    // Capturing starts before the dialog exists and ends after the last login, so the search for
    // the password covers the refusals as well as the success.
    testing::internal::CaptureStderr();
    CCloudLoginXP d(env_);
    d.SetResult(&result_);
    d.show();

    // An empty account: -56 and the service hears nothing.
    d.Login();
    EXPECT_EQ(intl_->Count() + china_->Count(), 0u);
    ASSERT_EQ(boxes_.Texts(), std::vector<std::string>{ErrorText(kAppEmptyUserName)});

    // Code 1 is split by its data, "2" for a wrong password and "3" for an unknown account, while
    // code -1 is the service's own error.
    const struct {
        const char* reply;
        int code;
    } refusals[] = {{R"({"code":1,"data":"2"})", kAppCloudWrongPassword},
                    {R"({"code":1,"data":"3"})", kAppCloudNoAccount},
                    {R"({"code":-1})", kAppCloudServiceError}};
    // One dialog goes through all three refusals, so each round also shows that the round before
    // left it open and ready for another try.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.reply);
        boxes_.boxes.clear();
        intl_->Reply(r.reply);
        LogIn(d, "viewer", kPassword);
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{ErrorText(r.code)});
        EXPECT_TRUE(d.isVisible());
        EXPECT_TRUE(d.AccountBox()->isVisible());
    }

    // The right password: OK and the record.
    boxes_.boxes.clear();
    intl_->Reply(R"({"code":0,"data":{"userId":"u-1"}})");
    LogIn(d, "viewer", kPassword);
    EXPECT_TRUE(boxes_.boxes.empty());
    EXPECT_EQ(d.result(), 1);
    EXPECT_EQ(result_.opttype, 2);
    EXPECT_EQ(result_.status, 0);
    EXPECT_EQ(result_.username, "viewer");
    const std::vector<testsupport::StubRequest> requests = intl_->Requests();
    // Three refusals and one success make four; the empty account added none.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests.back().path, std::string("/k2v/api/mgr/terminal/loginVerify/") + kKey);
    EXPECT_EQ(china_->Count(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find(kPassword), std::string::npos);
}

TEST_F(CloudDialogsStubTest, StoppedServiceIsANetworkError)
{
    // Destroying the stub closes its port, but intl_port_ keeps the number, so the login connects
    // to a port without a listener.
    intl_.reset();
    CCloudLoginXP d(env_);
    d.SetResult(&result_);
    d.show();
    LogIn(d, "viewer", kPassword);
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{ErrorText(kAppNetworkError)});
    EXPECT_EQ(result_.status, 1);
}

TEST_F(CloudDialogsStubTest, ServerMenuSwitchesTheNextLogin)
{
    CCloudLoginXP d(env_);
    d.SetResult(&result_);
    d.show();
    d.PrepareServerMenu();
    d.ChooseServer(kCloudMenuChina);
    // A second reader over the same directory shows that the choice reached the file and was not
    // only kept in settings_.
    ClientSettings fresh(dir_.Env());
    fresh.ReadSettings();
    EXPECT_EQ(fresh.Settings().cloud_server, 1);
    // Code 0 without any data is enough for a login to succeed.
    china_->Reply(R"({"code":0})");
    LogIn(d, "viewer", kPassword);
    EXPECT_EQ(d.result(), 1);
    EXPECT_EQ(china_->Count(), 1u);
    EXPECT_EQ(intl_->Count(), 0u);
}

TEST_F(CloudDialogsStubTest, AccountDetails)
{
    intl_->Reply(R"({"code":0,"data":{"loginCount":12,"mobile":"555-0100","country":"DE","email":"v@example.test",)"
                 R"("createTime":"2025-01-01","lastLoginTime":"2026-12-01","updateTime":"2026-11-30"}})");
    {
        CCloudAccountInfoDlg d(env_);
        d.SetAccount("viewer");
        d.show();
        ui_test::RunUntil([&] { return !d.Loading(); });
        // In the order of the dialog's rows. Row 0 is the account that was set and row 3 the
        // endpoint's host; the others come from the reply, with the login count in row 5 turned
        // into text.
        const char* want[] = {"viewer", "555-0100", "v@example.test", "127.0.0.1", "DE", "12", "2026-12-01",
                              "2026-11-30", "2025-01-01"};
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(d.Value(i)->text().toStdString(), want[i]) << i;
        EXPECT_TRUE(boxes_.boxes.empty());
    }
    // Asked without a password.
    const testsupport::StubRequest asked = intl_->Requests().back();
    EXPECT_EQ(asked.path, "/k2v/api/mgr/terminal/find");
    EXPECT_EQ(asked.query.find("password"), std::string::npos);

    // A failing service: -14, fields empty.
    intl_->Reply(StubReply{500, R"({"code":0})"});
    // The HTTP status decides here: the 500 makes the request fail although the body says code 0.
    CCloudAccountInfoDlg d(env_);
    d.SetAccount("viewer");
    d.show();
    ui_test::RunUntil([&] { return !d.Loading(); });
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{ErrorText(kAppNetworkError)});
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE(d.Value(i)->text().isEmpty());
}

TEST_F(CloudDialogsStubTest, LoginOnASilentServerEndsWithinItsTimeOut)
{
    testsupport::SilentServer silent;
    ASSERT_GT(silent.Port(), 0);
    // Must come before the login, which takes its client from the factory. At 300 ms instead of
    // the fixture's 2000 and 3000, the abandoned call ends soon after the dialog.
    UseCloudClients(300, 300);
    // Refers to the local silent, which therefore has to outlive the call; the wait near the end
    // of the test sees to that.
    env_.endpoint = [&silent](int, const std::string&) { return CloudEndpoint{"127.0.0.1", silent.Port()}; };
    {
        CCloudLoginXP d(env_);
        d.SetResult(&result_);
        d.show();
        d.AccountBox()->setText("viewer");
        d.PasswordBox()->setText(kPassword);
        d.Login();
        // Login() has returned while the call is still open, so the window is not blocked by it.
        EXPECT_TRUE(d.LoginRunning());
        d.CloseWindow();
        EXPECT_EQ(d.result(), 2);
    }
    EXPECT_TRUE(CloudCallGate::WaitAllDone(std::chrono::seconds(20)));
    // Delivers anything the ended call may have queued, so that a late report would show in the
    // checks below.
    ui_test::Flush();
    EXPECT_EQ(result_.status, 1);
    EXPECT_TRUE(boxes_.boxes.empty());
}

// The device page's login hook end to end: the dialog logs in at the
// stand-in, the page's worker adds the cloud user, its area and the
// devices the service lists for the account.
TEST_F(CloudDialogsStubTest, PageLoginAddsTheAccountsAreaAndDevices)
{
    testsupport::TempDir dir("cloud_dialogs_page");
    // Declared before db, which is opened with its address, so that it is destroyed after the
    // database.
    std::optional<platform::SecretBox> box = platform::SecretBox::Open(dir.file("talvoro.key"));
    ASSERT_TRUE(box);
    std::unique_ptr<LocalDatabase> db = testing_support::OpenTestDatabase(dir.file("db.sqlite"), &*box);
    UserStoreEnv user_env;
    user_env.db = db.get();
    user_env.password_iterations = testing_support::kTestIterations;
    UserList users;
    // The same id as current_user_id returns below, so the registry works for this user.
    users.Append(testing_support::MakeUser(2, "admin", 1));
    client_test::FakeDeviceAccess access;
    ProcessFlag library, panels;
    auto context = std::make_shared<DeviceContext>();
    context->access = &access;
    context->library_ready = &library;  // never set: no session logs in
    context->panels_ready = &panels;
    context->app_settings = [] {
        AppSettings s;
        s.cloud_account = 1;
        return s;
    };
    context->worker_wait_ms = 60000;
    context->flag_wait_ms = 60000;
    // Every cloud client of the registry goes to the international stand-in.
    CloudServiceSettings service;
    service.app_key = kKey;
    service.ca_file = certs_->ca_file();
    HttpOptions http;
    http.total_timeout_ms = 3000;
    http.ca_file = service.ca_file;
    const CloudClientFactory to_stub = MakeCloudRequestFactory(service, DeviceRecordBinding(), http);
    // Ignores the endpoint it is asked for and always leads to the international stub. It replaces
    // the factory from SetUp because these clients need DeviceRecordBinding() to turn the listed
    // devices into the registry's records.
    SetCloudClientFactory([this, to_stub](const CloudEndpoint&) { return to_stub({"127.0.0.1", intl_port_}); });
    DeviceRegistryOptions o;
    o.context = context;
    o.database = db.get();
    o.current_user_id = [] { return 2; };
    o.users = &users;
    o.language_id = [] { return std::string("0409"); };
    auto registry = std::make_unique<DeviceRegistry>(o);
    ASSERT_EQ(registry->LoadAreas(), 0);
    // The counts are taken before the login and compared as differences, so the test doesn't
    // depend on what the registry holds at the start.
    int before = 0;
    registry->CountDevices(&before);
    const size_t areas_before = registry->ListedAreas();

    auto workers = std::make_shared<DeviceListWorkers>(registry.get());
    QWidget page;
    workers->Start(&page, {});
    CloudDialogHooks hooks;
    hooks.dialogs = env_;
    hooks.workers = workers;
    hooks.add_cloud_user = [&](const std::string& account, const std::string& password, int32_t* id, bool first) {
        return UserStore(user_env).AddCloudUser(users, account, password, id, first);
    };
    // Takes the place of running the dialog modally: it logs in at the stub and returns the
    // dialog's result. The cast to a reference throws if the command opened another kind of
    // dialog.
    hooks.runner = [&](QDialog& dialog) {
        auto& login = dynamic_cast<CCloudLoginXP&>(dialog);
        login.show();
        LogIn(login, "viewer", kPassword);
        return login.result();
    };
    DevicePageCommands commands;
    FillCloudDialogCommands(commands, hooks);

    // The replies are used in the order they are queued: the login takes this one and the worker's
    // device list the next, so the two lines can't change places.
    intl_->Reply(R"({"code":0,"data":{"userId":"u-1"}})");
    intl_->Reply(R"({"code":0,"data":[{"id":5,"did":"D-1","alias":"Gate","attr1":"tok-1","attr3":"0","attr2":"1"}]})");
    commands.cloud_login(&page);
    // Both conditions are needed, because Running() is also 0 before the job has begun.
    ui_test::RunUntil([&] { return workers->Jobs()->Started() == 1 && workers->Jobs()->Running() == 0; });
    // Handles what the job left for the page's thread before the results are counted.
    workers->RunPendingCalls();
    int after = 0;
    registry->CountDevices(&after);
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(UserStore(user_env).CountCloudUsers(users), 1);
    EXPECT_EQ(registry->ListedAreas(), areas_before + 1);
    EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front().text;
    // The workers hold a plain pointer to the registry, so they are stopped and released before it
    // is destroyed.
    workers->Stop();
    workers.reset();
    registry.reset();
}

}  // namespace
