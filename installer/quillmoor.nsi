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
; Quillmoor did not exit, or another setup runs), 740 no administrator
; rights.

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
!macro INIT_CHECKS
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "Quillmoor-Setup") p .r0 ?e'
  Pop $1
  ${If} $1 == 183 ; ERROR_ALREADY_EXISTS
    MessageBox MB_OK|MB_ICONEXCLAMATION "Quillmoor's setup is already running." /SD IDOK
    SetErrorLevel 2
    Quit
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
; to retry or to stop (silent: stops).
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
  next_window:
    FindWindow $R0 "${MAIN_WINDOW_CLASS}"
    StrCmp $R0 0 done
    StrCpy $quillmoor_was_running 1
    System::Call "user32::GetWindowThreadProcessId(p R0, *i .R1) i"
    System::Call "kernel32::OpenProcess(i 0x00100000, i 0, i R1) p .R2" ; SYNCHRONIZE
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
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Quillmoor is still running, so its files cannot be replaced or removed.$\r$\n$\r$\nExit Quillmoor from its menu in the notification area when its connections may be closed, then click Retry. Click Cancel to stop." /SD IDCANCEL IDRETRY next_window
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
    ${If} $R2 != 0
      System::Call "kernel32::WaitForSingleObject(p R2, i R6) i .R4"
      System::Call "kernel32::CloseHandle(p R2)"
    ${Else}
      ; Its process cannot be opened: its window going is all there is.
      StrCpy $R4 258 ; WAIT_TIMEOUT
      IntOp $R6 $R6 / 250
      ${For} $R5 0 $R6
        IsWindow $R0 window_still_there 0
        StrCpy $R4 0
        ${Break}
      window_still_there:
        Sleep 250
      ${Next}
    ${EndIf}
    ${If} $R4 == 0
      DetailPrint "Quillmoor has exited."
      Goto next_window
    ${EndIf}
    DetailPrint "Quillmoor has not exited."
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Quillmoor has not exited yet, so its files cannot be replaced or removed. It may still be asking whether to close its connections, or still closing them.$\r$\n$\r$\nAnswer its question or exit it from its menu in the notification area, then click Retry. Click Cancel to stop." /SD IDCANCEL IDRETRY next_window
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
  InitPluginsDir
  FileOpen $5 "$PLUGINSDIR\logon-task.xml" w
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
  nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Create /TN "${TASK_NAME}" /XML "$PLUGINSDIR\logon-task.xml" /F'
  Pop $1
  Delete "$PLUGINSDIR\logon-task.xml"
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

Section "Quillmoor (required)" SEC_PROGRAM
  SectionIn RO
  Call CloseQuillmoor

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
