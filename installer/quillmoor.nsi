; Setup of Quillmoor: installs quillmoor.exe for every user of the machine
; into the 32-bit Program Files, with a Start-menu shortcut, an optional
; log-on task and an entry in Apps and Features. Built by scripts/package.sh:
;
;   makensis -DQM_VERSION=1.0.0 -DQM_EXE=.../quillmoor.exe \
;            -DQM_ICON=.../app.ico -DQM_OUTFILE=.../quillmoor-1.0.0-setup.exe \
;            installer/quillmoor.nsi
;
; Command line of the setup program:
;   /S                  silent: no pages and no questions of its own; the
;                       log-on task is registered unless the install it
;                       replaces had it off
;   /STARTATLOGON=0|1   whether Quillmoor starts when the installing user
;                       logs on
;   /D=FOLDER           another install folder (last on the line)
; and of uninstall.exe: /S, silent; the user's settings are kept.
;
; Exit codes: 0 done, 1 cancelled by the user, 2 stopped (a running
; Quillmoor did not exit, another setup runs, or the install folder cannot
; be made safe), 740 no administrator rights.
;
; Quillmoor runs with administrator rights, also from the log-on task with
; no prompt, so nothing the setup leaves may be changed by other users: the
; install folder gets an access list of its own, the task's definition is
; written only inside it, and the setup's lock and its exit request cannot
; be taken over by a process without administrator rights.
;
; What NSIS 3.08 (Debian's, with its fixes from 3.09 for CVE-2023-37378)
; does itself: the plug-ins folder ($PLUGINSDIR, where System.dll and the
; other plug-ins are unpacked and loaded from by this elevated process) is a
; new folder in the installing user's TEMP, made with an access list of
; administrators only (everyone may list it and delete from it, not add to
; it); the uninstaller's copy of itself runs from such a folder too. It
; stays below the user's TEMP, though, which the user's processes may
; change: the folder could be renamed away and replaced between unpacking
; and loading. This script cannot move it: only UnsafeStrCpy $PLUGINSDIR
; can, to a folder that would first need an access list of its own, which
; takes a plug-in. So nothing of this setup's own is written there.

Unicode true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!macro REQUIRE_DEFINE name
  !ifndef ${name}
    !error "${name} must be defined (makensis -D${name}=...)"
  !endif
!macroend
!insertmacro REQUIRE_DEFINE QM_VERSION
!insertmacro REQUIRE_DEFINE QM_EXE
!insertmacro REQUIRE_DEFINE QM_ICON
!insertmacro REQUIRE_DEFINE QM_OUTFILE

!define PRODUCT "Quillmoor"
!define PUBLISHER "Brackenfold"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmoor"
!define SETTINGS_KEY "Software\Brackenfold\Quillmoor"
!define TASK_NAME "Quillmoor"
!define UNINSTALLER "uninstall.exe"
; The program's main window class and the message by which it is asked to
; exit (src/tray/main_window.h).
!define MAIN_WINDOW_CLASS "Quillmoor"
!define EXIT_REQUEST_MESSAGE "Quillmoor.ExitRequest"
; The setup's lock, in the Global namespace so that every session meets the
; same one. It is made with administrators as its owner and only
; administrators and SYSTEM may open it: one made by anyone else is not a
; setup's.
!define SETUP_MUTEX "Global\Quillmoor-Setup"
!define SETUP_MUTEX_SDDL "O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)"
; The install folder's access list, whatever folder /D= names: owned by
; the administrators, full control for them and SYSTEM, read and execute for
; the users, nothing inherited from the folder above.
!define INSTALL_DIR_SDDL "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
; The caption of its questions before it closes connections.
!define EXIT_QUESTION_CAPTION "Exit OpenVPN"
; How long a running Quillmoor may take to exit, question and all: its
; user may be asked first, then it closes its connections and runs their
; disconnect scripts. Then how long its process may take to end once its
; window is gone.
!define EXIT_WAIT_MS 120000
!define PROCESS_END_WAIT_MS 15000

Name "${PRODUCT}"
OutFile "${QM_OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${QM_VERSION}"
ShowInstDetails show
ShowUninstDetails show

!include MUI2.nsh
!include LogicLib.nsh
!include Sections.nsh
!include FileFunc.nsh
!include WordFunc.nsh

Var start_at_logon_choice ; "", "0" or "1" from the command line
Var openvpn_missing
Var quillmoor_was_running

; ---------------------------------------------------------------------------
; Pages.

!define MUI_ICON "${QM_ICON}"
!define MUI_UNICON "${QM_ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_CUSTOMFUNCTION_GUIINIT OnGuiInit

!define MUI_WELCOMEPAGE_TITLE "Welcome to the Quillmoor ${QM_VERSION} Setup"
!define MUI_WELCOMEPAGE_TEXT "Quillmoor manages your OpenVPN connections from the notification area.$\r$\n$\r$\nSetup installs it for every user of this computer. A running Quillmoor is asked to exit first; your settings are kept.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\quillmoor.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Quillmoor now"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Version information of the setup program itself.
VIProductVersion "${QM_VERSION}.0"
VIFileVersion "${QM_VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${QM_VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${QM_VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) 2026 ${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "OriginalFilename" "quillmoor-${QM_VERSION}-setup.exe"

; ---------------------------------------------------------------------------
; What setup and uninstall share.

; Only one setup or uninstall at a time, and only with administrator
; rights (RequestExecutionLevel asks for them where UAC exists, but does
; not guarantee them).
; A lock that exists already but is not owned by the administrators, or
; cannot be opened by them, was made by some other program to block setups:
; it is ignored, and this setup goes on without a lock rather than be held
; up by it.
!macro INIT_CHECKS
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${SETUP_MUTEX_SDDL}", i 1, *p .r2, p 0) i .r0'
  ${If} $0 == 0
    StrCpy $2 0
  ${EndIf}
  ; SECURITY_ATTRIBUTES: its size, the descriptor, not inherited.
  System::Call '*(i 12, p r2, i 0) p .r3'
  System::Call 'kernel32::CreateMutexW(p r3, i 0, w "${SETUP_MUTEX}") p .r0 ?e'
  Pop $1
  System::Free $3
  System::Call 'kernel32::LocalFree(p r2)'
  ${If} $0 == 0
    DetailPrint "The setup's lock cannot be opened; it is not a setup's."
  ${ElseIf} $1 == 183 ; ERROR_ALREADY_EXISTS
    ; SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION.
    System::Call 'advapi32::GetSecurityInfo(p r0, i 6, i 1, *p .r2, p 0, p 0, p 0, *p .r3) i .r1'
    StrCpy $4 0
    ${If} $1 == 0
      ; WinBuiltinAdministratorsSid, WinLocalSystemSid.
      System::Call 'advapi32::IsWellKnownSid(p r2, i 26) i .r4'
      ${If} $4 == 0
        System::Call 'advapi32::IsWellKnownSid(p r2, i 22) i .r4'
      ${EndIf}
      System::Call 'kernel32::LocalFree(p r3)'
    ${EndIf}
    ${If} $4 != 0
      MessageBox MB_OK|MB_ICONEXCLAMATION "Quillmoor's setup is already running." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    DetailPrint "The setup's lock was made by another program; it is ignored."
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "Quillmoor's setup needs administrator rights. Start it again as an administrator." /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
!macroend

; A running Quillmoor is asked to exit the way its own Exit command does,
; through the message it handles for this: it asks its user when
; connections are up, then closes them and runs their disconnect scripts.
; Setup waits for that in bounded time and never ends the program by force:
; when the user keeps it running, or it does not exit in time, setup asks
; to retry or to stop (silent: stops). Any program may make a window of
; the class "Quillmoor": only one whose process runs the installed
; quillmoor.exe is asked; the others are passed over.
!macro CLOSE_QUILLMOOR_FUNCTION un
Function ${un}CloseQuillmoor
  Push $R0 ; its main window
  Push $R1 ; its process id
  Push $R2 ; its process handle
  Push $R3 ; the exit request message
  Push $R4 ; results
  Push $R5 ; its answer
  Push $R6 ; how long to wait for its process
  System::Call "user32::RegisterWindowMessageW(w '${EXIT_REQUEST_MESSAGE}') i .R3"
  first_window:
    StrCpy $R0 0
  next_window:
    FindWindow $R0 "${MAIN_WINDOW_CLASS}" "" 0 $R0
    StrCmp $R0 0 done
    System::Call "user32::GetWindowThreadProcessId(p R0, *i .R1) i"
    Push $R1
    Call ${un}OpenInstalledQuillmoor
    Pop $R2
    StrCmp $R2 0 next_window
    StrCpy $quillmoor_was_running 1
    ; A question it asks comes to the front rather than behind setup.
    System::Call "user32::AllowSetForegroundWindow(i R1)"
    Push $R1
    Call ${un}ExitQuestionOpen
    Pop $R4
    ${If} $R4 == 1
      ; Still asking since an earlier request: its answer decides.
      DetailPrint "Quillmoor asks whether to close its connections..."
      StrCpy $R6 ${EXIT_WAIT_MS}
    ${Else}
      DetailPrint "Asking Quillmoor to exit..."
      StrCpy $R5 -1
      System::Call "user32::SendMessageTimeoutW(p R0, i R3, p 0, p 0, i 0, i ${EXIT_WAIT_MS}, *p .R5) p .R4"
      ${If} $R4 != 0
      ${AndIf} $R5 == 0
        System::Call "kernel32::CloseHandle(p R2)"
        DetailPrint "Quillmoor keeps running: its user chose to keep its connections."
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Quillmoor is still running, so its files cannot be replaced or removed.$\r$\n$\r$\nExit Quillmoor from its menu in the notification area when its connections may be closed, then click Retry. Click Cancel to stop." /SD IDCANCEL IDRETRY first_window
        Goto give_up
      ${EndIf}
      ; Exiting (its window is gone), or no answer in time.
      StrCpy $R6 0
      ${If} $R4 != 0
        StrCpy $R6 ${PROCESS_END_WAIT_MS}
      ${EndIf}
      IsWindow $R0 +2 0
      StrCpy $R6 ${PROCESS_END_WAIT_MS}
    ${EndIf}
    System::Call "kernel32::WaitForSingleObject(p R2, i R6) i .R4"
    System::Call "kernel32::CloseHandle(p R2)"
    ${If} $R4 == 0
      DetailPrint "Quillmoor has exited."
      Goto first_window
    ${EndIf}
    DetailPrint "Quillmoor has not exited."
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Quillmoor has not exited yet, so its files cannot be replaced or removed. It may still be asking whether to close its connections, or still closing them.$\r$\n$\r$\nAnswer its question or exit it from its menu in the notification area, then click Retry. Click Cancel to stop." /SD IDCANCEL IDRETRY first_window
  give_up:
    DetailPrint "Stopped: Quillmoor is still running."
    SetErrorLevel 2
    Abort "Quillmoor is still running."
  done:
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; A handle (SYNCHRONIZE) to the process whose id is on the stack when its
; image is the installed quillmoor.exe, else 0, on the stack. A process that
; cannot be opened or named is not taken for Quillmoor.
Function ${un}OpenInstalledQuillmoor
  Exch $0 ; the process id, then the handle
  Push $1
  Push $2
  Push $3
  ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
  System::Call "kernel32::OpenProcess(i 0x00101000, i 0, i r0) p .r0"
  ${If} $0 != 0
    System::Call "kernel32::QueryFullProcessImageNameW(p r0, i 0, w .r1, *i ${NSIS_MAX_STRLEN}) i .r3"
    ${If} $3 == 0
      StrCpy $1 ""
    ${EndIf}
    ; Both in their long form, compared without regard to case.
    Push $1
    Call ${un}LongPath
    Pop $1
    Push "$INSTDIR\quillmoor.exe"
    Call ${un}LongPath
    Pop $2
    ${If} $1 != $2
      DetailPrint "Passed over a window of class ${MAIN_WINDOW_CLASS} of another program: $1"
      System::Call "kernel32::CloseHandle(p r0)"
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The long form of the path on the stack, or the path itself when it has
; none (it does not exist).
Function ${un}LongPath
  Exch $0
  Push $1
  Push $2
  System::Call "kernel32::GetLongPathNameW(w r0, w .r1, i ${NSIS_MAX_STRLEN}) i .r2"
  ${If} $2 != 0
  ${AndIf} $2 < ${NSIS_MAX_STRLEN}
    StrCpy $0 $1
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; 1 on the stack when the process (its id on the stack) shows its question
; whether to close its connections, else 0.
Function ${un}ExitQuestionOpen
  Exch $0 ; the process id
  Push $1
  Push $2
  StrCpy $1 0
  loop:
    FindWindow $1 "#32770" "${EXIT_QUESTION_CAPTION}" 0 $1
    StrCmp $1 0 not_open
    System::Call "user32::GetWindowThreadProcessId(p r1, *i .r2) i"
    StrCmp $2 $0 0 loop
    StrCpy $0 1
    Goto end
  not_open:
    StrCpy $0 0
  end:
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro CLOSE_QUILLMOOR_FUNCTION ""
!insertmacro CLOSE_QUILLMOOR_FUNCTION "un."

!macro DELETE_LOGON_TASK
  ; Fails harmlessly when there is no such task.
  nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Delete /TN "${TASK_NAME}" /F'
  Pop $0
!macroend

; ---------------------------------------------------------------------------
; The log-on task. Windows starts no program that asks for administrator
; rights from the Startup folder or the Run key, so Quillmoor is started by
; a Task Scheduler task that runs with the highest privileges of the user
; who installs it, at that user's log-on only.

; Text made safe for XML character data: & < > and quotes escaped.
Function XmlEscape ; text on the stack -> escaped text on the stack
  Exch $0
  ${WordReplace} "$0" "&" "&amp;" "+" $0
  ${WordReplace} "$0" "<" "&lt;" "+" $0
  ${WordReplace} "$0" ">" "&gt;" "+" $0
  ${WordReplace} "$0" '"' "&quot;" "+" $0
  ${WordReplace} "$0" "'" "&apos;" "+" $0
  Exch $0
FunctionEnd

!macro TASK_LINE text
  FileWriteUTF16LE $5 '${text}$\r$\n'
!macroend
!define TASK_LINE "!insertmacro TASK_LINE"

Function RegisterLogonTask
  ; The installing user as DOMAIN\name (NameSamCompatible).
  System::Call "secur32::GetUserNameExW(i 2, w .r0, *i ${NSIS_MAX_STRLEN}) i .r1"
  ${If} $1 == 0
  ${OrIf} $0 == ""
    DetailPrint "Cannot tell who is installing; no log-on task."
    MessageBox MB_OK|MB_ICONEXCLAMATION "Quillmoor could not be set to start when you log on: setup cannot tell which user is installing it." /SD IDOK
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "StartAtLogon" 0
    Return
  ${EndIf}
  Push $0
  Call XmlEscape
  Pop $2
  Push "$INSTDIR\quillmoor.exe"
  Call XmlEscape
  Pop $3
  Push "$INSTDIR"
  Call XmlEscape
  Pop $4
  ; The definition is written inside the install folder, whose access list
  ; lets only administrators add or change a file there, and read back from
  ; there by the Task Scheduler; never in a folder the user's own processes
  ; can write, such as the plug-ins folder in the user's TEMP. Whatever had
  ; the name before goes first, so the file is new and takes the folder's
  ; access list.
  StrCpy $6 "$INSTDIR\logon-task.xml"
  Delete $6
  ClearErrors
  FileOpen $5 $6 w
  ${If} ${Errors}
    DetailPrint "Cannot write $6; no log-on task."
    MessageBox MB_OK|MB_ICONEXCLAMATION "Quillmoor could not be set to start when you log on: setup cannot write the task's definition. Quillmoor itself is installed; start it from the Start menu." /SD IDOK
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "StartAtLogon" 0
    Return
  ${EndIf}
  FileWriteWord $5 0xFEFF
  ${TASK_LINE} '<?xml version="1.0" encoding="UTF-16"?>'
  ${TASK_LINE} '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">'
  ${TASK_LINE} '  <RegistrationInfo>'
  ${TASK_LINE} '    <Author>${PUBLISHER}</Author>'
  ${TASK_LINE} '    <Description>Starts Quillmoor with administrator rights when $2 logs on. Made by the Quillmoor setup; removed when Quillmoor is uninstalled.</Description>'
  ${TASK_LINE} '  </RegistrationInfo>'
  ${TASK_LINE} '  <Triggers>'
  ${TASK_LINE} '    <LogonTrigger>'
  ${TASK_LINE} '      <Enabled>true</Enabled>'
  ${TASK_LINE} '      <UserId>$2</UserId>'
  ${TASK_LINE} '    </LogonTrigger>'
  ${TASK_LINE} '  </Triggers>'
  ${TASK_LINE} '  <Principals>'
  ${TASK_LINE} '    <Principal id="Author">'
  ${TASK_LINE} '      <UserId>$2</UserId>'
  ${TASK_LINE} '      <LogonType>InteractiveToken</LogonType>'
  ${TASK_LINE} '      <RunLevel>HighestAvailable</RunLevel>'
  ${TASK_LINE} '    </Principal>'
  ${TASK_LINE} '  </Principals>'
  ; A tray program runs for the whole session: no time limit, not stopped
  ; on battery or when idle, normal priority (the default, 7, is below
  ; normal), one copy at a time.
  ${TASK_LINE} '  <Settings>'
  ${TASK_LINE} '    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>'
  ${TASK_LINE} '    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>'
  ${TASK_LINE} '    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>'
  ${TASK_LINE} '    <AllowHardTerminate>false</AllowHardTerminate>'
  ${TASK_LINE} '    <StartWhenAvailable>false</StartWhenAvailable>'
  ${TASK_LINE} '    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>'
  ${TASK_LINE} '    <IdleSettings>'
  ${TASK_LINE} '      <StopOnIdleEnd>false</StopOnIdleEnd>'
  ${TASK_LINE} '      <RestartOnIdle>false</RestartOnIdle>'
  ${TASK_LINE} '    </IdleSettings>'
  ${TASK_LINE} '    <AllowStartOnDemand>true</AllowStartOnDemand>'
  ${TASK_LINE} '    <Enabled>true</Enabled>'
  ${TASK_LINE} '    <Hidden>false</Hidden>'
  ${TASK_LINE} '    <RunOnlyIfIdle>false</RunOnlyIfIdle>'
  ${TASK_LINE} '    <WakeToRun>false</WakeToRun>'
  ${TASK_LINE} '    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>'
  ${TASK_LINE} '    <Priority>4</Priority>'
  ${TASK_LINE} '  </Settings>'
  ${TASK_LINE} '  <Actions Context="Author">'
  ${TASK_LINE} '    <Exec>'
  ${TASK_LINE} '      <Command>$3</Command>'
  ${TASK_LINE} '      <WorkingDirectory>$4</WorkingDirectory>'
  ${TASK_LINE} '    </Exec>'
  ${TASK_LINE} '  </Actions>'
  ${TASK_LINE} '</Task>'
  FileClose $5
  DetailPrint "Registering the log-on task for $0..."
  nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Create /TN "${TASK_NAME}" /XML "$6" /F'
  Pop $1
  Delete $6
  ${If} $1 != 0
    DetailPrint "The Task Scheduler answered $1; no log-on task."
    MessageBox MB_OK|MB_ICONEXCLAMATION "Quillmoor could not be set to start when you log on (the Task Scheduler answered $1). Quillmoor itself is installed; start it from the Start menu." /SD IDOK
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "StartAtLogon" 0
  ${Else}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "StartAtLogon" 1
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------
; Installation.

; The install folder, made or taken over, gets its own access list before
; anything is put in it (INSTALL_DIR_SDDL): with /D= it may be a folder at
; the root of a drive, where every user may change what is made below, or
; one that some user made beforehand. A folder that is a link to elsewhere
; (its owner could point it at another folder later) is refused, and so is
; a folder whose access list cannot be set. The files setup writes are
; deleted first, so that each is made new and inherits the folder's list
; rather than keep its own. (The root of a drive, or the name of a file,
; never gets here: NSIS takes the default folder instead of such a /D=,
; as AllowRootDirInstall is off.)
Function ProtectInstallDir
  CreateDirectory "$INSTDIR"
  System::Call "kernel32::GetFileAttributesW(w '$INSTDIR') i .r0"
  ${If} $0 = -1
    StrCpy $1 "it cannot be made"
    Goto refuse
  ${EndIf}
  IntOp $2 $0 & 0x10 ; FILE_ATTRIBUTE_DIRECTORY
  IntOp $0 $0 & 0x400 ; FILE_ATTRIBUTE_REPARSE_POINT
  ${If} $2 = 0
  ${OrIf} $0 != 0
    StrCpy $1 "it is not a plain folder"
    Goto refuse
  ${EndIf}
  StrCpy $1 "its access list cannot be set"
  System::Call "advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w '${INSTALL_DIR_SDDL}', i 1, *p .r2, p 0) i .r0"
  IntCmp $0 0 refuse
  System::Call "advapi32::GetSecurityDescriptorOwner(p r2, *p .r3, *i .r0) i"
  System::Call "advapi32::GetSecurityDescriptorDacl(p r2, *i .r0, *p .r4, *i .r0) i"
  ; SE_FILE_OBJECT; OWNER, DACL and PROTECTED_DACL_SECURITY_INFORMATION.
  System::Call "advapi32::SetNamedSecurityInfoW(w '$INSTDIR', i 1, i 0x80000005, p r3, p 0, p r4, p 0) i .r0"
  System::Call "kernel32::LocalFree(p r2)"
  IntCmp $0 0 0 refuse refuse
  DetailPrint "Access list of $INSTDIR set: administrators and SYSTEM full control, users read and execute."
  Delete "$INSTDIR\quillmoor.exe"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "$INSTDIR\logon-task.xml"
  Return
  refuse:
    DetailPrint "Cannot install into $INSTDIR: $1."
    MessageBox MB_OK|MB_ICONSTOP "Quillmoor cannot be installed into $INSTDIR: $1.$\r$\n$\r$\nChoose another folder, for example in Program Files." /SD IDOK
    SetErrorLevel 2
    Abort "Cannot install into $INSTDIR."
FunctionEnd

Section "Quillmoor (required)" SEC_PROGRAM
  SectionIn RO
  Call CloseQuillmoor
  Call ProtectInstallDir

  SetShellVarContext all
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=quillmoor.exe" "${QM_EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quillmoor.exe" "" \
    "$INSTDIR\quillmoor.exe" 0 SW_SHOWNORMAL "" "Manage your OpenVPN connections"

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${QM_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillmoor.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ${If} $openvpn_missing == 1
    DetailPrint "OpenVPN is not installed: Quillmoor needs it to connect."
  ${EndIf}
SectionEnd

Section "Start Quillmoor when I log on" SEC_LOGON
  Call RegisterLogonTask
SectionEnd

Section "-Log-on task off"
  ${IfNot} ${SectionIsSelected} ${SEC_LOGON}
    !insertmacro DELETE_LOGON_TASK
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "StartAtLogon" 0
  ${EndIf}
SectionEnd

; A silent upgrade leaves the desktop as it found it: the Quillmoor it
; closed is started again (the finish page offers it otherwise).
Section "-Start again"
  ${If} ${Silent}
  ${AndIf} $quillmoor_was_running == 1
    Exec '"$INSTDIR\quillmoor.exe"'
  ${EndIf}
SectionEnd

!macro FIND_OPENVPN view
  SetRegView ${view}
  ClearErrors
  ReadRegStr $1 HKLM "Software\OpenVPN" ""
  ${IfNot} ${Errors}
  ${AndIf} $1 != ""
    StrCpy $openvpn_missing 0
  ${EndIf}
  SetRegView 32
!macroend

Function .onInit
  !insertmacro INIT_CHECKS

  ; The log-on task: the command line decides, else the choice of the
  ; install this one replaces, else on.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/STARTATLOGON=" $start_at_logon_choice
  ${If} ${Errors}
    ClearErrors
    ReadRegDWORD $1 HKLM "${UNINSTALL_KEY}" "StartAtLogon"
    ${IfNot} ${Errors}
      StrCpy $start_at_logon_choice $1
    ${EndIf}
  ${EndIf}
  ${If} $start_at_logon_choice == "0"
    !insertmacro UnselectSection ${SEC_LOGON}
  ${EndIf}

  ; OpenVPN's installer records its folder as the default value of
  ; HKLM\Software\OpenVPN, the 64-bit one in the 64-bit registry view only.
  ; Both views are read, the 64-bit one first, as Quillmoor reads them (on
  ; 32-bit Windows both name the one registry).
  StrCpy $openvpn_missing 1
  !insertmacro FIND_OPENVPN 64
  !insertmacro FIND_OPENVPN 32
FunctionEnd

; A warning, not a refusal: OpenVPN may well be installed afterwards.
Function OnGuiInit
  ${If} $openvpn_missing == 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "OpenVPN does not seem to be installed on this computer (there is no HKLM\Software\OpenVPN).$\r$\n$\r$\nQuillmoor needs OpenVPN to connect. You can go on with this setup and install OpenVPN afterwards."
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------
; Uninstallation. The user's settings stay unless they are asked to go.

Section "un.Quillmoor" UNSEC_PROGRAM
  SectionIn RO
  Call un.CloseQuillmoor

  SetShellVarContext all
  !insertmacro DELETE_LOGON_TASK
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\quillmoor.exe"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "$INSTDIR\logon-task.xml"
  ; Only when empty: the folder may hold what someone else put there.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Remove my Quillmoor settings" UNSEC_SETTINGS
  DeleteRegKey HKCU "${SETTINGS_KEY}"
  DeleteRegKey /ifempty HKCU "Software\${PUBLISHER}"
SectionEnd

Function un.onInit
  !insertmacro INIT_CHECKS
FunctionEnd
