#include "share_command.h"

#ifdef _WIN32
#include "platform/win/wide.h"
#endif

namespace vardeen {

namespace {

std::string _utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

// The script sees its values only as variables: nothing of them is ever part
// of its text. It holds no double quote, so that the Windows command line
// hands it to PowerShell unchanged. Every error is terminating; the first
// one ends the script with status 1 and its message, made one line, as the
// last line of the error output. Steps that create or change something
// first look at what is there, so a later run completes an earlier one that
// stopped halfway.
const std::string SHARE_SCRIPT = R"PS($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$WarningPreference = 'SilentlyContinue'
try {
  [Console]::OutputEncoding = [System.Text.Encoding]::UTF8
  $user = [string]$env:VARDEEN_SHARE_USER
  $share = [string]$env:VARDEEN_SHARE_NAME
  $dir = [string]$env:VARDEEN_SHARE_DIR
  if ([string]$env:VARDEEN_SHARE_OWN -eq '1') {
    try {
      $sid = [System.Security.Principal.NTAccount]::new($user).Translate([System.Security.Principal.SecurityIdentifier])
    } catch {
      if ($_.Exception.GetBaseException() -is [System.Security.Principal.IdentityNotMappedException]) { exit 3 }
      throw
    }
  } else {
    $password = ConvertTo-SecureString -String ([Console]::In.ReadLine()) -AsPlainText -Force
    $account = Get-LocalUser | Where-Object { $_.Name -eq $user } | Select-Object -First 1
    if ($account) {
      $account | Set-LocalUser -Password $password -PasswordNeverExpires $true
      $account | Enable-LocalUser
    } else {
      $account = New-LocalUser -Name $user -Password $password -PasswordNeverExpires -UserMayNotChangePassword -AccountNeverExpires -Description 'Vardeen: kun læseadgang til PXE-installation'
    }
    $hidden = 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon\SpecialAccounts\UserList'
    if (-not (Test-Path -LiteralPath $hidden)) {
      try { New-Item -Path $hidden -Force | Out-Null } catch { }
    }
    New-ItemProperty -LiteralPath $hidden -Name $user -Value 0 -PropertyType DWord -Force | Out-Null
    $sid = $account.SID
  }
  $qualified = $sid.Translate([System.Security.Principal.NTAccount]).Value
  $ErrorActionPreference = 'Continue'
  try { & icacls.exe $dir /grant ('*' + $sid.Value + ':(OI)(CI)RX') /Q 2>&1 | Out-Null } catch { }
  $ErrorActionPreference = 'Stop'
  $existing = Get-SmbShare | Where-Object { $_.Name -eq $share } | Select-Object -First 1
  if ($existing -and (([string]$existing.Path).TrimEnd('\') -ne $dir.TrimEnd('\'))) {
    $existing | Remove-SmbShare -Force
    $existing = $null
  }
  if ($existing) {
    $existing | Grant-SmbShareAccess -AccountName $qualified -AccessRight Read -Force | Out-Null
  } else {
    New-SmbShare -Name $share -Path $dir -ReadAccess $qualified | Out-Null
  }
  $rules = @(Get-NetFirewallRule -Direction Inbound | Where-Object {
    $_.Group -eq '@FirewallAPI.dll,-28502' -and $_.Profile.ToString() -ne 'Public' -and
    @(($_ | Get-NetFirewallPortFilter).LocalPort) -contains '445'
  })
  if ($rules.Count -gt 0) { $rules | Enable-NetFirewallRule }
  $public = @(Get-NetConnectionProfile -ErrorAction SilentlyContinue | Where-Object { $_.NetworkCategory.ToString() -eq 'Public' })
  if ($public.Count -gt 0) {
    Write-Output 'OBS: et netkort står som Offentligt netværk – skift det til Privat, ellers blokeres SMB.'
  }
} catch {
  [Console]::Error.WriteLine(($_.Exception.Message -replace '\s+', ' ').Trim())
  exit 1
}
)PS";

Command share_invocation(const std::string& account, const std::string& share,
                         const std::filesystem::path& images_dir, const std::string& password,
                         ShareAccount kind) {
  Command cmd;
#ifdef _WIN32
  cmd.program = system_program(SHARE_POWERSHELL);
#else
  cmd.program = "powershell";  // never started: the share is prepared on Windows only
#endif
  cmd.args = {"-NoProfile", "-NonInteractive", "-Command", SHARE_SCRIPT};
  const bool configured = kind == ShareAccount::configured;
  cmd.env = {{SHARE_ENV_USER, account},
             {SHARE_ENV_NAME, share},
             {SHARE_ENV_DIR, _utf8(images_dir)},
             {SHARE_ENV_OWN, configured ? "1" : "0"}};
  // The administrator's own account keeps its password: none is handed on.
  if (!configured) cmd.input = password + "\n";
  cmd.limit = SHARE_TIME_LIMIT;
  return cmd;
}

}  // namespace vardeen
