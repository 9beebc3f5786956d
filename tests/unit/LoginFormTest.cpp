/*
 * Follows the login form's data without opening a window. Stored settings are loaded into form
 * values, those values decide which controls take input and whether OK is accepted, and accepted
 * values are written back. PasswordStore stands between the form and the storage: with a null
 * keyring the password lives in the settings file, with a keyring it lives there instead. The
 * password of the running session travels separately, as an argument to loading and an output of
 * storing, so that it can be used without being remembered.
 */
#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "base/KXSettings.h"
#include "base/PasswordStore.h"
#include "service/LoginForm.h"

TEST(LoginForm, OpensWithTheStoredValues) {
  TempFolder folder;
  {
    TestSettings config(folder, "UserName=alice@example.org\nUserPassword=stored\nProxyEnabled=Yes\n"
                                "ProxyType=SOCKS5\nProxyHost=socks.lan\nProxyPort=1080\nProxyAuthEnabled=Yes\n"
                                "ProxyUser=pu\nProxyPasswd=pp\n");
    PasswordStore passwords(config, nullptr);
    // SavePassword is not in the file, which counts as remembered, so the stored password wins
    // over the one in memory.
    LoginFormValues values = LoadLoginForm(passwords, "in memory");
    EXPECT_EQ(values.userName, "alice@example.org");
    EXPECT_EQ(values.password, "stored");
    EXPECT_TRUE(values.rememberPassword);
    EXPECT_TRUE(values.proxy.useProxy && values.proxy.socks5 && values.proxy.authentication);
    EXPECT_EQ(values.proxy.host + ":" + values.proxy.port, "socks.lan:1080");
    EXPECT_EQ(values.proxy.user + "/" + values.proxy.password, "pu/pp");
  }
  {
    // Not remembered: the password of this session shows.
    TestSettings config(folder, "UserName=alice\nUserPassword=stored\nSavePassword=No\n");
    PasswordStore passwords(config, nullptr);
    // The file still holds a password, but SavePassword=No makes the form pass it over.
    LoginFormValues values = LoadLoginForm(passwords, "typed-earlier");
    EXPECT_EQ(values.password, "typed-earlier");
    EXPECT_FALSE(values.rememberPassword);
  }
  {
    // Another proxy type's fields are not shown.
    TestSettings config(folder, "ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=web.lan\nProxyPort=3128\n"
                                "ProxyAuthEnabled=Yes\nProxyUser=u\n");
    ProxyFormValues proxy = LoadProxyForm(config);
    EXPECT_TRUE(proxy.useProxy);
    EXPECT_FALSE(proxy.socks5);
    // The joined text is empty only if all three fields are. Use of a proxy stays on, while the
    // HTTP details and the authentication flag are dropped.
    EXPECT_EQ(proxy.host + proxy.port + proxy.user, "");
    EXPECT_FALSE(proxy.authentication);
  }
}

TEST(LoginForm, WhichProxyControlsTakeInput) {
  // Each row gives three inputs, then the four expected results. Without a proxy everything is
  // off, whatever the other two say. Automatic detection shuts the manual fields and the
  // credentials even with authentication on: {true, true, true} leaves only the detection box
  // open.
  const struct {
    bool use, detect, auth;
    bool autoDetect, manualFields, user, password;
  } cases[] = {
      {false, false, false, false, false, false, false}, {false, true, true, false, false, false, false},
      {true, true, true, true, false, false, false},     {true, false, false, true, true, false, false},
      {true, false, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    ProxyFormValues proxy;
    proxy.useProxy = c.use;
    proxy.autoDetect = c.detect;
    proxy.authentication = c.auth;
    proxy.socks5 = true;
    const ProxyFormEnables on = ProxyFormEnabling(proxy);
    EXPECT_EQ(on.autoDetect, c.autoDetect) << c.use << c.detect << c.auth;
    // This check and the next belong together: if "all" and "any" give the same answer, the four
    // controls are switched as one.
    EXPECT_EQ(on.proxyType && on.host && on.port && on.authentication, c.manualFields);
    EXPECT_EQ(on.proxyType || on.host || on.port || on.authentication, c.manualFields);
    EXPECT_EQ(on.user, c.user);
    EXPECT_EQ(on.password, c.password);
  }
}

TEST(LoginForm, ChecksOnOk) {
  LoginFormValues values;
  values.userName = "alice";
  values.password = "secret";
  EXPECT_TRUE(CheckLoginForm(values, true).accepted);
  // The second argument is false once the program is closing: valid input is then refused too, and
  // without a message.
  EXPECT_FALSE(CheckLoginForm(values, false).accepted);
  EXPECT_TRUE(CheckLoginForm(values, false).message.empty()) << "no box once the program is closing";

  for (auto [user, password] : {std::pair{"", "secret"}, std::pair{"alice", ""}}) {
    LoginFormValues empty = values;
    empty.userName = user;
    empty.password = password;
    FormCheck check = CheckLoginForm(empty, true);
    EXPECT_FALSE(check.accepted);
    EXPECT_EQ(check.message, "Please enter a valid Email / Username and password.");
    EXPECT_EQ(check.caption, "Login error");
  }

  // A port must be plain decimal digits from 1 to 65535, so "12a" and "0x50" fail as a whole
  // instead of being read up to the first odd character. With automatic detection the port is not
  // used, and even "abc" passes.
  const struct {
    bool detect;
    const char* port;
    bool accepted;
  } ports[] = {
      {false, "1", true},    {false, "65535", true}, {false, "0", false},  {false, "65536", false},
      {false, "12a", false}, {false, "", false},     {false, "-5", false}, {false, "0x50", false},
      {true, "0", true},     {true, "", true},       {true, "abc", true},
  };
  for (const auto& p : ports) {
    // Starts from a valid name and password, so only the port can cause the refusal.
    LoginFormValues proxied = values;
    proxied.proxy.useProxy = true;
    proxied.proxy.autoDetect = p.detect;
    proxied.proxy.port = p.port;
    FormCheck check = CheckLoginForm(proxied, true);
    EXPECT_EQ(check.accepted, p.accepted) << p.port << " detect=" << p.detect;
    if (!p.accepted) {
      EXPECT_EQ(check.message, "Please specify a valid port number.");
      EXPECT_EQ(check.caption, "Invalid proxy port");
      EXPECT_TRUE(check.onParent);
    }
  }
}

TEST(LoginForm, StoresWhatTheUserEntered) {
  TempFolder folder;
  TestSettings config(folder, "UserPassword=old stored\nProxyType=HTTP\nProxyHost=web.lan\n");
  PasswordStore passwords(config, nullptr);
  LoginFormValues values;
  // White space goes from inside the name as well as from its ends.
  values.userName = " al ice@example.org\t";
  values.password = "new pass";
  values.rememberPassword = false;
  values.proxy.useProxy = true;
  values.proxy.socks5 = true;
  values.proxy.host = "socks.lan";
  values.proxy.port = "1080";
  wxString inMemory;
  ASSERT_TRUE(StoreLoginForm(passwords, values, true, inMemory));
  EXPECT_EQ(ReadSetting(config, kx::key::UserName), "alice@example.org");
  EXPECT_EQ(ReadSetting(config, kx::key::UserPassword), "old stored") << "not remembered: the stored one stays";
  // The session's password is handed back even when it is not to be remembered.
  EXPECT_EQ(inMemory, "new pass");
  EXPECT_EQ(ReadSetting(config, kx::key::SavePassword), "No");
  EXPECT_EQ(ReadSetting(config, kx::key::ProxyEnabled), "Yes");
  EXPECT_EQ(ReadSetting(config, kx::key::ProxyAutoDetect), "No");
  EXPECT_EQ(ReadSetting(config, kx::key::ProxyType), "SOCKS5");
  EXPECT_EQ(ReadSetting(config, kx::key::ProxyHost), "socks.lan");
  EXPECT_EQ(ReadSetting(config, kx::key::ProxyAuthEnabled), "No");
  // Looks at the file, not the config, because the config would show the value before it was
  // saved.
  EXPECT_NE(ReadFile(config.FilePath()).find("ProxyPort=1080"), std::string::npos) << "flushed";

  values.rememberPassword = true;
  values.password = " SSO_abc 123 ";
  values.proxy.socks5 = false;
  ASSERT_TRUE(StoreLoginForm(passwords, values, true, inMemory));
  // The stored password has lost its inner space along with the outer ones, whereas "new pass"
  // above kept its space in memory.
  EXPECT_EQ(ReadSetting(config, kx::key::UserPassword), "SSO_abc123");
  EXPECT_EQ(ReadSetting(config, kx::key::SavePassword), "Yes");
  // Turning SOCKS5 off overwrites the stored type with an empty one.
  EXPECT_EQ(ReadSetting(config, kx::key::ProxyType), "");

  // With a keyring, the file holds none.
  FakeKeyring keyring;
  PasswordStore inKeyring(config, &keyring);
  ASSERT_TRUE(StoreLoginForm(inKeyring, values, true, inMemory));
  // The step before put the password into the file. Getting the default back shows that storing to
  // the keyring also took it out of there.
  EXPECT_EQ(ReadSetting(config, kx::key::UserPassword, "none"), "none");
  // The key is the cleaned user name, and comparing the whole map rules out further items.
  EXPECT_EQ(keyring.items, (std::map<std::string, std::string>{{"alice@example.org", "SSO_abc123"}}));

  values.userName = "someone.else";
  // False stands for a closing program: the call fails and the name stored earlier stays.
  EXPECT_FALSE(StoreLoginForm(passwords, values, false, inMemory));
  EXPECT_EQ(ReadSetting(config, kx::key::UserName), "alice@example.org")
      << "nothing written once the program is closing";
}
