; The installer's own texts; NSIS's pages speak Simplified Chinese through MUI_LANGUAGE.
LangString UninstallShortcut ${LANG_SIMPCHINESE} "卸载 Brenvast"
