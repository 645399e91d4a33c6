// Anchor so the engine library always has at least one object file.
namespace tolvex { const char* engine_name = "tolvex"; }
