// Auto-managed configuration for multi-platform client
window.__LF_DEFAULT_SERVER_URL__ = "https://gateway.emberwick.example";
window.__LF_FALLBACK_SERVER_URLS__ = ["https://backup.emberwick.example"];
window.__LF_BRAND_NAME__ = "Emberwick";
window.__LF_CLIENT_VERSION__ = "1.1.3";
