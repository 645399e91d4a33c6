// Anchor so the tools library always has at least one object file.
namespace tolvex_tools { int tools_lib_anchor = 0; }
