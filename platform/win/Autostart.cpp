#include "platform/Autostart.h"

#include <windows.h>

#include <oleauto.h>
#include <taskschd.h>

#include <fstream>
#include <sstream>

#include "platform/win/WinText.h"

// Starting the client at logon on Windows: a Task Scheduler task of the
// user's, registered from the task definition installed beside the
// executable (the same definition `schtasks /Create /XML` takes), through the
// Task Scheduler's own interface so that failures have a reason.
namespace platform {

namespace {

// A COM interface pointer released at the end of its scope.
template <typename T> struct Com {
  T* p = nullptr;
  ~Com() {
    if (p)
      p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() { return p; }
};

// A BSTR for the life of the object.
struct Bstr {
  BSTR b;
  explicit Bstr(const std::wstring& text) : b(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

// An empty VARIANT, or one holding a string.
struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  explicit Variant(const std::wstring& text) {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  ~Variant() { VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

struct ComScope {
  HRESULT hr;
  ComScope() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr))
      CoUninitialize();
  }
};

std::string Describe(HRESULT hr) {
  return win::ErrorText(static_cast<unsigned long>(hr));
}

// The root folder of the Task Scheduler, connected as the current user.
bool RootFolder(Com<ITaskService>& service, Com<ITaskFolder>& folder, std::string* error) {
  HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(&service));
  Variant none;
  if (SUCCEEDED(hr))
    hr = service->Connect(none.v, none.v, none.v, none.v);
  Bstr root(L"\\");
  if (SUCCEEDED(hr))
    hr = service->GetFolder(root.b, &folder);
  if (FAILED(hr) && error)
    *error = "the Task Scheduler can't be reached: " + Describe(hr);
  return SUCCEEDED(hr);
}

std::string EscapeXml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// The definition with its <Command> replaced by program; a plain logon task
// when there is no definition to read.
std::string TaskDefinition(const std::string& templatePath, const std::string& program) {
  std::ifstream in(win::Wide(templatePath).c_str(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string xml = in ? text.str() : std::string();
  const std::string command = "<Command>" + EscapeXml(program) + "</Command>";
  const size_t open = xml.find("<Command>");
  const size_t close = xml.find("</Command>");
  if (open != std::string::npos && close != std::string::npos && close > open)
    return xml.replace(open, close + 10 - open, command);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>\n"
         "  <Principals><Principal id=\"Author\"><LogonType>InteractiveToken</LogonType>"
         "<RunLevel>LeastPrivilege</RunLevel></Principal></Principals>\n"
         "  <Settings><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
         "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
         "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit></Settings>\n"
         "  <Actions Context=\"Author\"><Exec>" +
         command + "</Exec></Actions>\n</Task>\n";
}

} // namespace

// Tasks have no folder of files; the Task Scheduler's root folder.
std::string AutostartFolder() {
  return "\\";
}

bool IsAutostartEnabled(const std::string& name) {
  ComScope com;
  Com<ITaskService> service;
  Com<ITaskFolder> folder;
  if (!RootFolder(service, folder, nullptr))
    return false;
  Com<IRegisteredTask> task;
  Bstr taskName(win::Wide(name));
  if (FAILED(folder->GetTask(taskName.b, &task)))
    return false;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  return SUCCEEDED(task->get_Enabled(&enabled)) && enabled != VARIANT_FALSE;
}

bool EnableAutostart(const std::string& name, const std::string& program, const std::string& templatePath,
                     std::string* error) {
  ComScope com;
  Com<ITaskService> service;
  Com<ITaskFolder> folder;
  if (!RootFolder(service, folder, error))
    return false;
  Bstr taskName(win::Wide(name));
  Bstr xml(win::Wide(TaskDefinition(templatePath, program)));
  Variant none, noDescriptor(L"");
  Com<IRegisteredTask> task;
  const HRESULT hr = folder->RegisterTask(taskName.b, xml.b, TASK_CREATE_OR_UPDATE, none.v, none.v,
                                          TASK_LOGON_INTERACTIVE_TOKEN, noDescriptor.v, &task);
  if (FAILED(hr) && error)
    *error = "the logon task can't be registered: " + Describe(hr);
  return SUCCEEDED(hr);
}

bool DisableAutostart(const std::string& name, std::string* error) {
  ComScope com;
  Com<ITaskService> service;
  Com<ITaskFolder> folder;
  if (!RootFolder(service, folder, error))
    return false;
  Bstr taskName(win::Wide(name));
  const HRESULT hr = folder->DeleteTask(taskName.b, 0);
  if (SUCCEEDED(hr) || hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return true;
  if (error)
    *error = "the logon task can't be removed: " + Describe(hr);
  return false;
}

// A task's command is one program path, never a command line.
std::string QuoteExecArgument(const std::string& argument) {
  return argument;
}

} // namespace platform
