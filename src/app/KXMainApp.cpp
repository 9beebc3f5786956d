#include "app/KXMainApp.h"

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#include <malloc.h>
#endif
#include <wx/config.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/textfile.h>
#include <wx/time.h>
#include <wx/utils.h>

#ifndef _WIN32
#include "HelperKeyring.h"
#endif
#include "app/KXCrashReport.h"
#ifdef SORVANE_CRASH_ON_DEMAND
#include "app/CrashOnDemand.h"
#endif
#ifdef SORVANE_LAYOUT_CHECK
#include "app/LayoutCheck.h"
#endif
#include "app/KXIPC.h"
#include "app/KXReportUpload.h"
#include "app/KXStartup.h"
#include "base/AppState.h"
#include "base/KXAssert.h"
#include "base/KXIds.h"
#include "base/KXLog.h"
#include "base/LoopWait.h"
#include "base/KXSettings.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "misc/KXIconFunctions.h"
#include "misc/KXMiscFunctions.h"
#include "platform/Folders.h"
#include "platform/HelperProgram.h"
#include "platform/OsInfo.h"
#include "ui/KXInformationalWarning.h"
#include "ui/KXMainGUI.h"
#include "ui/KXShowMessage.h"
#ifdef __WXGTK__
#include "ui/DesktopStyle.h"
#endif
#include "ui/KXTrayIcon.h"
#include "ui/OpenWeb.h"
#include "vpn/KXExitEvent.h"

wxDEFINE_EVENT(RaiseEvent, wxCommandEvent);

// clang-format off
wxBEGIN_EVENT_TABLE(CKXMainApp, wxApp)
  EVT_COMMAND(wxID_ANY, RaiseEvent, CKXMainApp::OnRaise)
  EVT_TIMER(ID_LOGIN_TIMER, CKXMainApp::OnLoginTimer)
  EVT_END_SESSION(CKXMainApp::OnEndSession)
#ifdef __WXMSW__
  EVT_QUERY_END_SESSION(CKXMainApp::OnQueryEndSession)
#endif
wxEND_EVENT_TABLE()
// clang-format on

wxIMPLEMENT_APP(CKXMainApp);

namespace {

const char* kMessageCaption = KX_PRODUCT_NAME " message";
// The longest the window waits for the keyring, once per question.
constexpr int kKeyringTimeoutMs = 3000;
// The longest the start-up waits for the Windows service fix-up script.
[[maybe_unused]] constexpr int kStartupScriptWaitMs = 10000;

} // namespace

CKXMainApp::CKXMainApp() : m_loginTimer(this, ID_LOGIN_TIMER), m_reports(*this) {
  // One heap for every thread, set before the toolkit starts any: the C
  // library would give each thread that allocates (GDBus, fontconfig, the
  // transfers' and the network test's workers) a heap of its own, whose
  // touched pages stay with the process. The client's threads seldom
  // allocate at the same time.
#ifdef __WXGTK__
  mallopt(M_ARENA_MAX, 1);
#endif
  Bind(ReportUploadedEvent, &CKXMainApp::OnReportUploaded, this);
  m_shutdownRetry.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { RequestShutdown(m_shutdownReason); });
  m_pauseTicks.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    if (m_control)
      m_control->OnPauseTick();
  });
  // Before anything can assert: the framework's own handler would open a
  // blocking dialog.
  InstallAssertHandler();
}

CKXMainApp::~CKXMainApp() {
  Logger::Get().Close();
  m_ipcServer.reset();
  m_checker.reset();
}

bool CKXMainApp::IsRunning() const {
  return kx::AppState::Get().IsRunning();
}

int CKXMainApp::GetExitStatus() const {
  return kx::AppState::Get().ExitStatus();
}

void CKXMainApp::SetExitStatus(int status) {
  kx::AppState::Get().SetExitStatus(status);
}

CKXTrayIcon* CKXMainApp::GetTrayIcon() const {
  return m_mainFrame ? m_mainFrame->GetTrayIcon() : nullptr;
}

void CKXMainApp::OpenLogFile() {
  kx::startup::RotateLog(m_userFolder);
  if (!Logger::Get().Open(m_userFolder + kx::startup::kLogFileName))
    throw std::runtime_error("Unable to open stdout file - bailing out");
}

#ifdef __WXGTK__
bool CKXMainApp::Initialize(int& argc, wxChar** argv) {
  // GDK probes OpenGL when it opens the display, which maps the GL driver
  // (Mesa and LLVM: tens of MiB resident) into a program that draws nothing
  // with GL. GDK reads GDK_GL once, at its start: it is set for that start
  // whatever the user's environment says, then put back as it was so the
  // programs the client starts (engine, browser) get the user's own.
  const char* userValue = getenv("GDK_GL");
  const std::string saved = userValue ? userValue : "";
  setenv("GDK_GL", "disable", 1);
  const bool ok = wxApp::Initialize(argc, argv);
  if (userValue)
    setenv("GDK_GL", saved.c_str(), 1);
  else
    unsetenv("GDK_GL");
  return ok;
}
#endif

namespace {

// The locale the environment asks for, as the C library reads it, for the
// log: "unknown" when unset or not a plain locale name.
wxString RequestedLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    if (!value || !*value)
      continue;
    const std::string name = value;
    const char* const allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.@-";
    const bool plain = name.size() <= 64 && name.find_first_not_of(allowed) == std::string::npos;
    return plain ? wxString::FromUTF8(name.c_str()) : wxString("unknown");
  }
  return "unknown";
}

} // namespace

// The user's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) for every text
// the client makes: the catalog "sorvanevpn" comes from the build tree's
// locale/ beside bin/, else from the installed share/locale/ (the executable
// lives in <prefix>/lib/sorvanevpn/), else from the system's folder. A language
// without a catalog, or one the C library has no locale for, leaves the
// English texts and says nothing to the user.
void CKXMainApp::SetUpTranslations() {
  setlocale(LC_ALL, "");
  const wxString exeFolder = ::GetExeFolder(true);
  // The folders as the catalog binding takes them: the file system's bytes
  // on Linux, UTF-8 on Windows (where file names are wide).
  auto folder = [](const wxString& path) {
#ifdef _WIN32
    return std::string(path.utf8_str());
#else
    return std::string(path.fn_str());
#endif
  };
  m_catalogLoaded = kx::BindCatalog({folder(exeFolder + "../locale"), folder(exeFolder + SORVANE_LOCALE_FROM_EXE)});
  const std::string language = kx::MessagesLanguage();
  if (!language.empty()) {
    m_language = wxString::FromUTF8(language.c_str());
  } else {
    const wxString requested = RequestedLocaleName();
    const bool plain = requested == "C" || requested == "POSIX" || requested.StartsWith("C.");
    m_language = plain ? requested : requested + " (no system locale)";
  }
}

wxLayoutDirection CKXMainApp::GetLayoutDirection() const {
#ifdef __WXGTK__
  return gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? wxLayout_RightToLeft : wxLayout_LeftToRight;
#else
  return wxApp::GetLayoutDirection();
#endif
}

bool CKXMainApp::OnInit() {
  // Before any text is made.
  SetUpTranslations();
#ifdef __WXGTK__
  InstallDesktopStyle();
#endif
  srand(static_cast<unsigned>(wxGetLocalTime()));
  // Every image of the program is a PNG: the other decoders (TIFF, JPEG...)
  // would only be initialised, and their code paged in, for nothing.
  wxImage::AddHandler(new wxPNGHandler);
  m_opendialogs = 0;

  delete wxLog::SetActiveTarget(new NWLoggerTarget);

  // One instance per user. The lock lives in the owner-only run-time folder.
  // Without it another user could stand in for this instance or for the
  // engine's exit event: no start.
  const std::string runtimeFolder = platform::RuntimeFolder();
  if (runtimeFolder.empty()) {
    ReportStartupFailure(_("The folder for the program's run-time files is not the user's own and private (see "
                           "XDG_RUNTIME_DIR)."));
    return false;
  }
  m_checker = std::make_unique<wxSingleInstanceChecker>();
  const wxString checkerName = GetAppName() + "-" + wxGetUserId();
  m_checker->Create(checkerName, wxString::FromUTF8(runtimeFolder.c_str()));
  const wxString service = IPCServicePath();
  if (m_checker->IsAnotherRunning()) {
    IPCClient client;
    if (service.empty() || !client.Execute(service, "Raise", "Raise")) {
      ShowMessage(wxString(_("There is another instance of ")) + KX_PRODUCT_NAME +
                      _(" running. Please close it before opening a new instance."),
                  true, wxString(KX_PRODUCT_NAME) + _(" is already running"), wxOK | wxICON_INFORMATION, nullptr);
    }
    m_checker.reset();
    return false;
  }
  m_ipcServer = std::make_unique<IPCServer>(static_cast<ControlHost&>(*this));
  if (service.empty() || !m_ipcServer->Create(service))
    m_ipcServer.reset();

  InstallCrashHandlers(&CKXMainApp::OnCrash);
  m_modals.Register();
  // Transfers and keyring calls of the main thread leave its loop running.
  WaitForHelpersKeepingLoop();

  m_exeFolder = ::GetExeFolder(true);
  m_userFolder = GetMainAppRoamingFolderIn(wxString::FromUTF8(platform::UserConfigDir().c_str()), &m_userFolderProblem);
  wxASSERT_MSG(m_userFolderProblem.empty(), m_userFolderProblem);
  wxSetWorkingDirectory(m_userFolder);
  SetCrashDumpFolder(m_userFolder);

  wxGetOsVersion(&m_osMajor, &m_osMinor, &m_osMicro);
  // Windows 7 and later need the service fix-up and the engine's up script.
  if (platform::IsWindowsFamily() && (m_osMajor > 6 || (m_osMajor == 6 && m_osMinor > 0))) {
    // The installer's repair of the services the engine needs.
    // Waited for, as the engine needs those services, but not for ever: a
    // script that hangs (a consent prompt nobody answers) must not keep the
    // tray from coming up.
    bool timedOut = false;
    NWExecuteWithUACIfNeeded(m_exeFolder + "fix_windows8_service.bat", kStartupScriptWaitMs, wxString(), true, nullptr,
                             &timedOut);
    if (timedOut)
      LogMessage("fix_windows8_service.bat has not ended after %i s: going on without it.\n",
                 kStartupScriptWaitMs / 1000);
    wxTextFile script(m_userFolder + "windows_up.bat");
    bool opened = script.Exists() ? script.Open() : script.Create();
    if (opened) {
      script.AddLine("@echo off");
      script.AddLine("netsh interface set interface %1 Enabled");
      script.AddLine("EXIT /B 0");
      m_windowsUpScriptWritten = script.Write(wxTextFileType_Dos);
      script.Close();
    }
    if (!m_windowsUpScriptWritten)
      printf("ERROR: Could not create windows up script.\n");
  }

  OpenLogFile();
  LogRaw(kx::startup::Banner(wxGetOsDescription()).c_str());
  LogMessage("Language %s: %s.\n", m_language.utf8_str().data(),
             m_catalogLoaded ? "translation loaded" : "no translation, English texts");
  // A folder someone else owns or can enter could have its profile swapped
  // or links planted.
  if (!m_userFolderProblem.empty()) {
    ReportStartupFailure(_("The folder for the program's files is not the user's own and private."));
    return false;
  }

  SettingsOpenResult settings = OpenSettingsFile(m_userFolder, GetAppName());
  m_settings = std::move(settings.config);
#ifdef _WIN32
  // The Credential Manager is the system's own: no helper in between.
  m_keyring = platform::MakeCredentialManagerKeyring(KX_PRODUCT_NAME);
#else
  m_keyring = MakeHelperKeyring(KX_PRODUCT_NAME, kKeyringTimeoutMs);
#endif
  m_passwords = std::make_unique<PasswordStore>(*m_settings, m_keyring.get());
  m_control = std::make_unique<ConnectionControl>(m_connection, m_locations, *m_settings,
                                                  ConnectionControl::Ports{m_engines, *this, *this, *this});
  m_control->SetPassword(&m_password);
  m_control->SetFolders(m_exeFolder, m_userFolder, m_windowsUpScriptWritten);
  m_control->RemoveCredentialsFiles();
  m_prober = std::make_unique<RoundTripProber>(*this);
  m_prober->Start();
  if (settings.migrated)
    LogMessage("Settings taken over from the file of the old name.\n");
  if (!settings.problem.empty()) {
    ShowMessage(wxString(_("The settings file can't be used, so this session starts with the default settings and "
                           "will not change the file:\n")) +
                    settings.problem,
                true, kMessageCaption, wxOK | wxICON_WARNING, nullptr);
  }

  if (ReadSettingLong(*m_settings, kx::key::TalDllLogOptions, 0) == 0)
    kx::startup::ClearRouteDebugFolder(m_userFolder);

  // A crash of the last run goes up with the debug archives: the dump and
  // that run's log.
  kx::startup::PackCrashReport(m_userFolder);
  for (const wxString& archive : kx::startup::CollectDebugArchives(m_userFolder))
    m_reports.SendDebugReport(archive, *m_settings, m_userFolder);

  if (wxFileExists(m_userFolder + kx::startup::kDumpFileName))
    LogRaw(kx::startup::OldDumpNotice().c_str());

  const char* const iconNames[] = {"TALCONNECTED", "TALDISCONNECTED", "TALCONNECTING", "TALNOPROXIES"};
  for (int i = 0; i < 4; ++i)
    AppIcons[i] = GetTrayIconFromResource(iconNames[i], false);

  kx::startup::RotateEngineStatusLog(m_userFolder);

  m_control->SetConnectionState(WaitingForLogin);

  m_mainFrame = new CKXMainGUI(*this, wxString(KX_PRODUCT_NAME) + " GUI");
  SetTopWindow(m_mainFrame);
  m_mainFrame->Enable();
  m_mainFrame->Hide();

#ifndef _WIN32
  // On Windows a close from outside (taskkill, the session's end) comes as
  // a window message: the frame's close and EVT_END_SESSION.
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    SetSignalHandler(signal, &CKXMainApp::OnTerminateSignal);
#endif

#ifdef SORVANE_CRASH_ON_DEMAND
  ArmCrashOnDemand();
#endif
#ifdef SORVANE_LAYOUT_CHECK
  ArmLayoutCheck();
#endif
  kx::AppState::Get().SetRunning(true);
  m_loginTimer.StartOnce(1000);
  // What the start-up asks of helpers runs once the loop turns, so the tray
  // is up and a close is answered while a helper takes its time. Moves a
  // password left in the settings file into the keyring; then whether the
  // service still blocks traffic for this user from an earlier run (the
  // tray offers the way out).
  CallAfter([this] {
    if (IsRunning())
      GetUserPassword(*m_passwords, m_password);
    if (IsRunning())
      m_control->CheckHeldBlock();
  });
  return true;
}

void CKXMainApp::PrepareShutdown() {
  Logger::Get().SetShuttingDown(true);
  LogMessage("Preparing shutdown sequence...\n");
  kx::AppState::Get().SetRunning(false);
  // Nothing new starts from here on: no engine, no retry after its pause.
  kx::AppState::Get().SetClosing();
  m_pauseTicks.Stop();
  if (m_control)
    m_control->CancelPause();
  // After the flag: a sign-in whose transfer ends now finds the program
  // closing and abandons its steps. The report upload and the network
  // test's transfers end too, so nothing waits for a server.
  platform::EndHelperRuns();
}

int CKXMainApp::OnExit() {
  PrepareShutdown();
  StopEngines();
  m_mainFrame = nullptr;
  kx::AppState::Get().SetRunning(false);
  const long logOptions = ReadSettingLong(*m_settings, kx::key::TalDllLogOptions, 0);
  WriteSettingLong(*m_settings, kx::key::TalDllLogOptions, 0);
  m_ipcServer.reset();
  m_prober.reset();
  m_locations.current = nullptr;
  m_locations.tree.Clear();
  if (logOptions > 0)
    SetExitStatus(kx::kExitDebugSession);
  m_reports.WaitForReportThread(true);
  Logger::Get().Close();
  m_checker.reset();
  // The objects that read the settings live as long as the application.
  if (m_settings)
    m_settings->Flush();
  const int status = GetExitStatus();
  if (status != 0)
    exit(status);
  return 0;
}

void CKXMainApp::StopEngines() {
  if (SignalExitEvent())
    WaitForEnginesToEnd(5);
  if (m_control)
    m_control->RemoveCredentialsFiles();
}

void CKXMainApp::WaitForEnginesToEnd(int seconds) {
  // The engines were asked to stop; each is given the time to take its
  // tunnel down, and no more than it needs. Without an engine there is
  // nothing to wait for.
  m_engines.WaitForEnds(seconds * 1000);
}

void CKXMainApp::OnCrash(const char* WXUNUSED(result)) {
  wxGetApp().CrashShutdown();
}

void CKXMainApp::CrashShutdown() {
  // On the crash thread, while the crashed thread is parked in the signal
  // handler and may hold any lock: the log is written without the logger's
  // lock, and only the steps of OnExit that matter once the program is
  // broken are run: the engine is told to stop, the engine's credentials
  // files go, and the settings are flushed. Windows and the event loop are
  // left alone; the process ends without running static destructors.
#ifdef SORVANE_CRASH_ON_DEMAND
  CrashOnDemandDuringShutdown();
#endif
  kx::AppState::Get().SetRunning(false);
  LogAfterCrash("Preparing shutdown sequence...\n");
  if (SignalExitEvent())
    wxSleep(5);
  if (m_control)
    m_control->RemoveCredentialsFiles();
  if (m_settings) {
    if (ReadSettingLong(*m_settings, kx::key::TalDllLogOptions, 0) > 0)
      SetExitStatus(kx::kExitDebugSession);
    WriteSettingLong(*m_settings, kx::key::TalDllLogOptions, 0);
    m_settings->Flush();
  }
  LogAfterCrash("Shutdown after the crash done.\n");
}

void CKXMainApp::AddOpenDialog() {
  ++m_opendialogs;
}

void CKXMainApp::RemoveOpenDialog() {
  wxASSERT(m_opendialogs);
  --m_opendialogs;
}

void CKXMainApp::OnAssertFailure(const wxChar* file, int line, const wxChar* func, const wxChar* cond,
                                 const wxChar* msg) {
  ReportAssertFailure(file, line, func, cond, msg);
}

void CKXMainApp::ReportStartupFailure(const wxString& reason) {
  // Without a log file nobody would learn why the program stopped.
  wxString detail = reason;
  if (!m_userFolderProblem.empty())
    detail += wxString("\n\n") + _("The folder for the program's files could not be made: ") + m_userFolderProblem;
  fprintf(stderr, "%s: %s\n", KX_PRODUCT_NAME, static_cast<const char*>(detail.utf8_str()));
  const std::string pending = Logger::Get().PendingText();
  if (!pending.empty())
    fprintf(stderr, "%s", pending.c_str());
  ShowMessage(detail, true, wxString(KX_PRODUCT_NAME) + _(" can't start"), wxOK | wxICON_ERROR, nullptr);
}

void CKXMainApp::OnUnhandledException() {
  wxSetAssertHandler(nullptr);
  if (SignalExitEvent())
    wxSleep(5);
  m_checker.reset();
  if (m_inFatalHandler) {
    kx::AppState::Get().MarkFailed();
    LogRaw("Recursive unhandled exception, bailing out\n");
    exit(GetExitStatus());
  }
  m_inFatalHandler = true;
  wxString what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = wxString::FromUTF8(e.what());
  } catch (...) {
  }
  const bool logOpen = Logger::Get().IsOpen();
  {
    wxLogNull silence;
    kx::AppState::Get().SetRunning(false);
    LogMessage("Unhandled exception on GUI:\n");
    LogMessage("%s\n", static_cast<const char*>(what.utf8_str()));
    TerminationReport();
  }
  if (!logOpen)
    ReportStartupFailure(what);
}

void CKXMainApp::TrayImagesChanged(const ConnectionStatus::Change& change) {
  m_trayImage = MakeTrayImage(change.image);
  m_secondTrayImage = MakeTrayImage(change.secondImage);
}

void CKXMainApp::UpdateTray(bool changed) {
  if (m_mainFrame)
    m_mainFrame->UpdateTray(changed);
  if (m_ipcServer)
    m_ipcServer->StatusMaybeChanged();
}

wxEvtHandler* CKXMainApp::TrayMenuHandler() {
  return IsRunning() ? GetTrayIcon() : nullptr;
}

bool CKXMainApp::SigningIn() const {
  return m_mainFrame && m_mainFrame->IsSigningIn();
}

void CKXMainApp::Raise() {
  wxQueueEvent(this, new wxCommandEvent(RaiseEvent));
}

void CKXMainApp::Quit() {
  RequestShutdown("Command line");
}

bool CKXMainApp::StartNetworkTest(CRQItemizedProgress::Watcher watcher) {
  CKXTrayIcon* tray = IsRunning() ? GetTrayIcon() : nullptr;
  return tray && tray->StartNetworkTest(std::move(watcher));
}

void CKXMainApp::SetMonitoring(bool monitoring) {
  if (m_mainFrame)
    m_mainFrame->SetMonitoring(monitoring);
}

void CKXMainApp::SetReloginCounter(int ticks) {
  if (m_mainFrame)
    m_mainFrame->SetReloginCounter(ticks);
}

LoginResult CKXMainApp::DoDefaultLogin(bool background, bool skipCache, bool silent) {
  return m_mainFrame ? m_mainFrame->DoDefaultLogin(background, skipCache, silent) : LoginNoReply;
}

void CKXMainApp::PostLoginCommand() {
  if (m_mainFrame)
    wxQueueEvent(m_mainFrame->GetEventHandler(), new wxCommandEvent(wxEVT_MENU, ID_LOGIN_COMMAND));
}

int CKXMainApp::AskTrafficAlert(const wxString& title, const wxString& message) {
  KXInformationalWarning alert(*this, nullptr, title, message, false, wxString(), false, wxString(), wxString(),
                               wxString(), wxString(), true, true, _("No, please disconnect the VPN"), false, nullptr,
                               false);
  return alert.ShowModal();
}

void CKXMainApp::OpenUrl(const wxString& url) {
  OpenWebAddress(url);
}

void CKXMainApp::Notify(const wxString& title, const wxString& text) {
  wxNotificationMessage notice(title, text, nullptr, wxICON_WARNING);
  notice.Show(wxNotificationMessage::Timeout_Auto);
}

void CKXMainApp::StartPauseTicks() {
  m_pauseTicks.Start(1000);
}

void CKXMainApp::StopPauseTicks() {
  m_pauseTicks.Stop();
}

time_t CKXMainApp::Now() {
  return time(nullptr);
}

wxIcon CKXMainApp::MakeTrayImage(const TrayImageSpec& look) const {
  switch (look.kind) {
  case TrayImageSpec::None:
    return wxIcon();
  case TrayImageSpec::Resource: {
    const char* const names[] = {"TALCONNECTED", "TALDISCONNECTED", "TALCONNECTING", "TALNOPROXIES"};
    for (int i = 0; i < 4; ++i)
      if (look.resource == names[i])
        return AppIcons[i];
    return GetTrayIconFromResource(look.resource, false);
  }
  case TrayImageSpec::Flag: {
    wxBitmap flag = LoadPngResource("TALFLAG_" + look.flagCode);
    if (!flag.IsOk() || flag.GetWidth() == 0 || flag.GetHeight() == 0)
      flag = LoadPngResource("TALFLAG_UNKNOWN");
    if (!flag.IsOk())
      return wxIcon();
    if (look.disabledLook == 0)
      return GetTrayIconFromBitmap(flag, look.size == 48);
    wxImage disabled = flag.ConvertToImage().ConvertToDisabled(static_cast<unsigned char>(look.disabledLook));
    return GetTrayIconFromBitmap(wxBitmap(disabled), true);
  }
  }
  return wxIcon();
}

wxIcon CKXMainApp::GetTrayImage() {
  return m_connection.NextTrayImage() == 1 ? m_secondTrayImage : m_trayImage;
}

void CKXMainApp::OnRaise(wxCommandEvent& WXUNUSED(event)) {
  if (!IsRunning() || !m_mainFrame)
    return;
  LogMessage("Another start asked this instance to come forward.\n");
  if (CKXTrayIcon* tray = GetTrayIcon()) {
    if (tray->RaiseWindow())
      return;
    tray->RefreshStatus(true, false);
    tray->OnBalloonClick();
  }
}

void CKXMainApp::OnReportUploaded(wxThreadEvent& event) {
  m_reports.OnReportUploaded(event);
}

void CKXMainApp::OnLoginTimer(wxTimerEvent& WXUNUSED(event)) {
#ifdef __WXMSW__
  // Not under the tray menu, whose loop is the system's (TrackPopupMenu):
  // the sign-in's wait would run the event loop inside it, and the menu
  // answers nothing until the sign-in returns (a click on "Exit" meanwhile
  // is lost). The sign-in starts once the menu is closed.
  if (CKXTrayIcon* tray = GetTrayIcon(); tray && tray->IsMenuOpen()) {
    m_loginTimer.StartOnce(500);
    return;
  }
#endif
  LogMessage("Testing dialogs for auto-login timer\n");
  if (m_opendialogs != 0) {
    LogMessage("Default auto-login ignored: we have open dialogs\n");
    return;
  }
  if (!m_mainFrame)
    return;
  const LoginResult result = m_mainFrame->DoDefaultLogin(false, true, true);
  if (result == LoginOk) {
    m_loginAttempts = 0;
    LogMessage("Success\n");
    m_control->RestoreLastLocation();
  } else if (result == LoginNoReply && m_loginAttempts < 5) {
    const int delay = m_loginAttempts + 2;
    ++m_loginAttempts;
    LogMessage("Default auto-login failed, retrying in: %i.\n", delay);
    m_loginTimer.StartOnce(delay * 1000);
  } else {
    m_loginAttempts = 0;
    LogMessage("Default auto-login failed, raising login dialog.\n");
    wxQueueEvent(m_mainFrame->GetEventHandler(), new wxCommandEvent(wxEVT_MENU, ID_LOGIN_COMMAND));
  }
}

void CKXMainApp::RequestShutdown(const char* reason) {
  // A close that already began has cleared the running flag. It must not run
  // twice, and the frame it destroys may be gone before the loop ends.
  if (!IsRunning()) {
    LogMessage("%s: closing down.\n", reason);
    return;
  }
  // From the first request on: what waits return to (a sign-in, a question
  // to the service) starts nothing new and opens no window while the modal
  // windows and the menu unwind.
  kx::AppState::Get().SetClosing();
  // A sign-in (or another wait of the main thread) is in flight, its wait
  // running the event loop. With no modal window open the close goes on at
  // once: its first step ends the transfer, and the sign-in then finds the
  // program closing. A modal one may sit above the wait or below it; its
  // loop and the wait's can only end in order, so the transfers end now and
  // the modal windows are ended as below.
  if (LoopWaitsInFlight() > 0 && m_modals.AnyOpen())
    platform::EndHelperRuns();
  // A wait that began inside a modal window (the preferences asking the
  // service) returns first, its helper ended; then the modal is ended.
  if (m_modals.WaitAboveInnermost()) {
    RetryShutdownSoon(reason);
    return;
  }
  // Modal windows (the login dialog, the sign-on dialog above it, the
  // traffic warning, message boxes) run loops of their own: end the innermost
  // one and come back once its caller went on. They come first: one opened by
  // a menu command runs inside the menu's loop.
  if (m_modals.EndInnermost()) {
    RetryShutdownSoon(reason);
    return;
  }
  // So does the tray menu, inside the tray icon: close it and come back once
  // it has returned, so the frame and its icon are not destroyed underneath
  // it.
  if (CKXTrayIcon* tray = GetTrayIcon(); tray && tray->IsMenuOpen()) {
    tray->CancelMenu();
    RetryShutdownSoon(reason);
    return;
  }
  // A login dialog that is still being shown is waited for.
  if (m_mainFrame && m_mainFrame->GetLoginDialog()) {
    RetryShutdownSoon(reason);
    return;
  }
  LogMessage("%s: closing down.\n", reason);
  if (m_mainFrame)
    m_mainFrame->Close(true);
}

void CKXMainApp::RetryShutdownSoon(const char* reason) {
  // Later, not from the pending events: a loop that was asked to end only
  // ends once the events it is dispatching run out, and a retry queued there
  // would keep them coming.
  m_shutdownReason = reason;
  m_shutdownRetry.StartOnce(100);
}

void CKXMainApp::OnTerminateSignal(int signal) {
  // Runs from the event loop, not inside the signal handler.
  wxGetApp().RequestShutdown(signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP");
}

#ifdef __WXMSW__
int CKXMainApp::FilterEvent(wxEvent& event) {
  // Only the program's own closes are not vetoable (Close(true)); a frame
  // closed by WM_CLOSE would be destroyed underneath its owner (the tray
  // icon's hidden window) or skip the close's order (the main frame).
  if (event.GetEventType() != wxEVT_CLOSE_WINDOW || !wxDynamicCast(event.GetEventObject(), wxFrame))
    return Event_Skip;
  auto& close = static_cast<wxCloseEvent&>(event);
  if (!close.CanVeto())
    return Event_Skip;
  close.Veto();
  CallAfter([this] { RequestShutdown("Close request"); });
  return Event_Processed;
}
#endif

void CKXMainApp::OnEndSession(wxCloseEvent& WXUNUSED(event)) {
  RequestShutdown("Session end");
#ifdef __WXMSW__
  StopBeforeTheSessionEnds();
#endif
}

#ifdef __WXMSW__
void CKXMainApp::OnQueryEndSession(wxCloseEvent& WXUNUSED(event)) {
  // The session may end: the close comes with its end (WM_ENDSESSION). The
  // framework's own answer would close the main frame now, a close this
  // program vetoes (see FilterEvent), and so refuse the session's end.
  LogMessage("The session is about to end.\n");
}

void CKXMainApp::StopBeforeTheSessionEnds() {
  // Windows may end the process as soon as the session's end message
  // returns, before the loop reaches OnExit: what must not be lost happens
  // now, whether the close began above or waits for a modal window or the
  // tray menu to return. The engine is told to stop and given its time to
  // take the tunnel down (its end is not retried, no engine starts again),
  // its credentials go, and the settings reach the disk.
  kx::AppState::Get().SetClosing();
  StopEngines();
  if (m_settings)
    m_settings->Flush();
  LogMessage("Session end: the engine is stopped and the settings are saved.\n");
}
#endif
