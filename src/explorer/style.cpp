#include <string_view>

#include "explorer/pages.h"

namespace zelk::explorer {

// Overview cards are at least 280 px wide, so the longest figure a card holds (a supply such as
// 229999999.76900000) fits on one line at 20 px; a card narrower than that, on a screen under
// about 310 px, scales its figure with its own width instead of breaking it.
const std::string_view kStyleSheet = R"css(*{box-sizing:border-box}
body{margin:0;background:#0b0e1a;color:#e6e9f5;font:14px system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif}
a{color:#4ad2ff;text-decoration:none}
a:hover{text-decoration:underline}
.mono{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace}
.muted{color:#8b92ab}
header.top{display:flex;flex-wrap:wrap;align-items:center;gap:18px;padding:12px 24px;background:#131829;border-bottom:1px solid #262d44}
.logo{flex:none;width:34px;height:34px;border-radius:9px;display:flex;align-items:center;justify-content:center;color:#fff;font-weight:900;background:linear-gradient(135deg,#7c5cff,#4ad2ff)}
.brand{font-weight:700;font-size:16px}
.brand small{font-size:10px;color:#8b92ab;letter-spacing:2px;margin-left:4px}
nav{white-space:nowrap}
nav a{color:#8b92ab;margin-right:14px}
nav a:hover{color:#e6e9f5}
form.search{margin-left:auto;display:flex;gap:6px;max-width:100%}
form.search input{width:320px;min-width:0;padding:7px 10px;border-radius:8px;border:1px solid #262d44;background:#171d31;color:#e6e9f5}
form.search button{padding:7px 14px;border:0;border-radius:8px;background:#7c5cff;color:#fff;cursor:pointer}
main{max-width:1080px;margin:0 auto;padding:20px 24px}
h1,h2{font-size:20px;margin:22px 0 12px}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,280px),1fr));gap:12px}
.card{min-width:0;container-type:inline-size;background:#171d31;border:1px solid #262d44;border-radius:12px;padding:14px}
.card .l{font-size:12px;color:#8b92ab}
.card .v{font-size:20px;font-size:min(20px,8cqi);font-weight:700;margin-top:4px;white-space:nowrap}
.scroll{overflow-x:auto;border-radius:12px}
table{width:100%;border-collapse:separate;border-spacing:0;background:#171d31;border:1px solid #262d44;border-radius:12px;overflow:hidden}
th,td{text-align:left;padding:9px 12px;border-bottom:1px solid #262d44;white-space:nowrap}
th{font-size:12px;color:#8b92ab;font-weight:600}
tr:last-child td{border-bottom:0}
.panel{background:#171d31;border:1px solid #262d44;border-radius:12px;padding:8px 16px}
.row{display:flex;padding:8px 0;border-bottom:1px solid #262d44;word-break:break-all}
.row:last-child{border-bottom:0}
.row .k{flex:0 0 170px;color:#8b92ab}
.tag{display:inline-block;font-size:11px;padding:2px 8px;border-radius:999px;color:#4ad2ff;background:#23314f}
.tag.out{color:#f8a0b0;background:#3a2330}
.tag.in{color:#7ee0b0;background:#1f3a2e}
.tag.mined{color:#c3b6ff;background:#2c2750}
footer{text-align:center;color:#8b92ab;font-size:12px;padding:24px}
@media (max-width:640px){header.top{gap:10px 14px;padding:10px 14px}form.search{flex:1 1 100%;margin-left:0}form.search input{flex:1}main{padding:16px 14px}}
)css";

}  // namespace zelk::explorer
