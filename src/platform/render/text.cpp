#include "platform/render/text.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "platform/engine/log.h"
#include "platform/render/assets.h"

namespace kt::render {
namespace {

namespace fs = std::filesystem;

// The static result means one attempt per process: a failed start is logged once and remembered.
bool EnsureTtf() {
  static bool ok = [] {
    if (TTF_WasInit() || TTF_Init() == 0) return true;
    Log::Error(std::string("Renderer: the font library did not start: ") + TTF_GetError());
    return false;
  }();
  return ok;
}

const char* kFontFolders[] = {"/usr/share/fonts", "/usr/local/share/fonts"};

// Every font file of the system, found once.
const std::vector<fs::path>& SystemFonts() {
  static const std::vector<fs::path> fonts = [] {
    std::vector<fs::path> out;
    for (const char* folder : kFontFolders) {
      std::error_code ec;
      // With the error code, a missing folder ends the loop instead of throwing.
      for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".ttf" || ext == ".otf") out.push_back(it->path());
      }
    }
    // Directory order is arbitrary; sorting keeps the first match by name, and the last-resort
    // default font, the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return fonts;
}

// Accepts a name with or without its extension, so "DejaVuSans" and "DejaVuSans.ttf" find the same
// file. Folders in the name are ignored, and case matters.
std::string FindSystemFont(const std::string& name) {
  if (name.empty()) return {};
  const fs::path want(name);
  for (const fs::path& p : SystemFonts())
    if (p.filename() == want.filename() || p.stem() == want.filename()) return p.string();
  return {};
}

// Byte length of the UTF-8 sequence starting with `c`.
size_t Utf8Length(unsigned char c) {
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte counts as 1, which keeps the caller moving forward.
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  return 1;
}

// A string that cannot be measured counts as 0 wide, so it passes the width tests.
int Width(TTF_Font* font, const std::string& s) {
  int w = 0, h = 0;
  if (s.empty() || TTF_SizeUTF8(font, s.c_str(), &w, &h) != 0) return 0;
  return w;
}

// Greedy word wrap of one paragraph; words wider than the box break between
// characters.
void WrapParagraph(TTF_Font* font, const std::string& para, int max_width, std::vector<std::string>& out) {
  // An empty paragraph still yields a line, so blank lines in the text keep their height.
  if (para.empty()) {
    out.emplace_back();
    return;
  }
  std::string line;
  size_t i = 0;
  while (i < para.size()) {
    // next word with the spaces before it
    size_t j = i;
    while (j < para.size() && para[j] == ' ') ++j;
    size_t k = j;
    while (k < para.size() && para[k] != ' ') ++k;
    std::string candidate = line + para.substr(i, k - i);
    // With room for five equal characters, "ab cd efg" grows to "ab cd", then "ab cd efg" is too
    // wide, so "ab cd" is pushed and "efg" starts the next line. An empty line takes its word
    // whatever the width, otherwise the loop would not advance.
    if (line.empty() || Width(font, candidate) <= max_width) {
      if (line.empty() && Width(font, candidate) > max_width) {
        // one word wider than the box: as many characters as fit per line
        std::string word = para.substr(j, k - j);
        size_t p = 0;
        std::string part;
        while (p < word.size()) {
          size_t n = Utf8Length(static_cast<unsigned char>(word[p]));
          std::string next = part + word.substr(p, n);
          // The check for an empty part puts at least one character on each line, even in a box of
          // width 0; without it the retry below would never end.
          if (!part.empty() && Width(font, next) > max_width) {
            out.push_back(part);
            part.clear();
            continue;
          }
          part = std::move(next);
          p += n;
        }
        // The tail of a broken word stays open, so the next word can still join it.
        line = part;
      } else {
        line = std::move(candidate);
      }
      i = k;
    } else {
      out.push_back(line);
      line.clear();
      i = j;  // the spaces between the lines go
    }
  }
  out.push_back(line);
}

// Splits at newlines and drops the carriage return of a CRLF pair. Empty text gives one empty
// paragraph, and a final newline adds an empty one.
std::vector<std::string> Paragraphs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string p = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!p.empty() && p.back() == '\r') p.pop_back();
    out.push_back(std::move(p));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Both rely on TextAnchor counting row by row, three to a row: value 5 is column 2 and row 1,
// middle right.
int Horizontal(TextAnchor a) { return static_cast<int>(a) % 3; }  // 0 left, 1 centre, 2 right
int Vertical(TextAnchor a) { return static_cast<int>(a) / 3; }    // 0 upper, 1 middle, 2 lower

}  // namespace

TextEngine::~TextEngine() { Clear(); }

// The font handles are raw pointers owned by the faces, so they are closed before the map is
// emptied; null entries are sizes that failed to open. Bitmaps returned by Layout are gone after
// this.
void TextEngine::Clear() {
  for (auto& [name, face] : faces_)
    for (auto& [key, font] : face->sizes)
      if (font) TTF_CloseFont(font);
  faces_.clear();
  lines_.clear();
  layouts_.clear();
}

// Tries the listed names in order, then takes the first font found on the system; empty when there
// is none.
const std::string& TextEngine::DefaultSystemFont() {
  static const std::string path = [] {
    for (const char* name : {"DejaVuSans.ttf", "NotoSans-Regular.ttf", "LiberationSans-Regular.ttf", "FreeSans.ttf"})
      if (std::string p = FindSystemFont(name); !p.empty()) return p;
    const auto& all = SystemFonts();
    return all.empty() ? std::string() : all.front().string();
  }();
  return path;
}

// Removes known tags without applying them and without checking that they pair up.
// "<color=red>Hi</color> <3" becomes "Hi <3": the last "<" has no closing bracket and stays, as do
// tags with unknown names.
std::string TextEngine::StripRichText(const std::string& text) {
  static const char* kTags[] = {"b", "i", "color", "size", "material", "quad"};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      size_t end = text.find('>', i);
      if (end != std::string::npos) {
        std::string tag = text.substr(i + 1, end - i - 1);
        if (!tag.empty() && tag[0] == '/') tag.erase(0, 1);
        std::string name = tag.substr(0, tag.find('='));
        bool known = false;
        for (const char* k : kTags) known = known || name == k;
        if (known) {
          // Leaves i on the closing bracket, which the loop's increment then steps over.
          i = end;
          continue;
        }
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Looks in the loaded bundles first, then among the system's fonts, then takes the default. The
// face is stored under the requested name even when another font stands in for it, and a null
// result is not stored.
TextEngine::Face* TextEngine::FaceFor(const std::string& name) {
  if (auto it = faces_.find(name); it != faces_.end()) return it->second.get();
  if (!EnsureTtf()) return nullptr;
  auto face = std::make_unique<Face>();
  std::string bundle;
  if (!name.empty()) face->bytes = assets_.FontFile(name, &bundle);
  if (face->bytes) {
    face->bundle = bundle;
    face->key = "bundle:" + bundle + ":" + name;
  } else {
    face->path = FindSystemFont(name);
    if (face->path.empty()) {
      face->path = DefaultSystemFont();
      // The log record outlives the faces, so a name looked up again after a bundle change does
      // not warn twice.
      if (!name.empty() && !face->path.empty() && !face_logged_.count(name)) {
        face_logged_[name] = face->path;
        Log::Warning("Renderer: no font \"" + name + "\" in the loaded bundles or the system; drawing with " +
                     face->path);
      }
    }
    if (face->path.empty()) {
      if (!no_font_logged_) {
        no_font_logged_ = true;
        Log::Error("Renderer: no font to draw text with (none in the bundles, none under /usr/share/fonts); "
                   "drawing placeholders");
      }
      return nullptr;  // tried again after the bundles change
    }
    // The key names the font really used, so different names that end up at one file share their
    // cached lines.
    face->key = "file:" + face->path;
  }
  Face* raw = face.get();
  faces_[name] = std::move(face);
  return raw;
}

// Each pair of size and style gets its own handle, because the style is set on the handle itself.
// A failed open is stored as null and not retried while the face lives.
_TTF_Font* TextEngine::FontFor(Face* face, int pixels, FontStyle style) {
  const auto key = std::make_pair(pixels, static_cast<int>(style));
  if (auto it = face->sizes.find(key); it != face->sizes.end()) return it->second;
  TTF_Font* font = nullptr;
  if (face->bytes) {
    // SDL reads these bytes in place and the font goes on reading them as it draws, so they must
    // stay alive until it is closed. The 1 passed to TTF_OpenFontRW makes it free the stream.
    SDL_RWops* rw = SDL_RWFromConstMem(face->bytes->data(), static_cast<int>(face->bytes->size()));
    font = rw ? TTF_OpenFontRW(rw, 1, pixels) : nullptr;
  } else {
    font = TTF_OpenFont(face->path.c_str(), pixels);
  }
  if (!font) {
    if (!face_logged_.count(face->key)) {
      face_logged_[face->key] = "";
      Log::Warning("Renderer: the font " + face->key + " cannot be opened: " + TTF_GetError());
    }
  } else {
    int s = TTF_STYLE_NORMAL;
    if (style == FontStyle::Bold || style == FontStyle::BoldAndItalic) s |= TTF_STYLE_BOLD;
    if (style == FontStyle::Italic || style == FontStyle::BoldAndItalic) s |= TTF_STYLE_ITALIC;
    TTF_SetFontStyle(font, s);
  }
  face->sizes[key] = font;
  return font;
}

// The prefix must identify font, size and style, as the key holds nothing else about the handle.
// Build keeps pointers to several returned lines at once, so lines_ must not move its elements on
// insertion.
const TextEngine::Line& TextEngine::RenderLine(TTF_Font* font, const std::string& prefix, const std::string& text) {
  std::string key = prefix + text;
  auto it = lines_.find(key);
  if (it == lines_.end()) {
    Line line;
    // Drawn in white with only alpha kept, so the entry does not depend on the text's colour.
    // Empty text or a failed draw is cached as a line of width 0.
    if (SDL_Surface* s = text.empty() ? nullptr : TTF_RenderUTF8_Blended(font, text.c_str(), SDL_Color{255, 255, 255, 255})) {
      SDL_Surface* argb = s->format->format == SDL_PIXELFORMAT_ARGB8888 ? s : SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
      if (argb) {
        line.width = argb->w;
        line.height = argb->h;
        line.alpha.resize(static_cast<size_t>(argb->w) * argb->h);
        SDL_LockSurface(argb);
        for (int y = 0; y < argb->h; ++y) {
          // Rows are pitch bytes apart, which may be more than width * 4.
          const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(argb->pixels) + y * argb->pitch);
          for (int x = 0; x < argb->w; ++x) line.alpha[static_cast<size_t>(y) * argb->w + x] = static_cast<std::uint8_t>(row[x] >> 24);
        }
        SDL_UnlockSurface(argb);
        // Without a conversion argb is s itself, and freeing both would free it twice.
        if (argb != s) SDL_FreeSurface(argb);
      }
      SDL_FreeSurface(s);
    }
    it = lines_.emplace(std::move(key), std::move(line)).first;
  }
  it->second.used = frame_;
  return it->second;
}

void TextEngine::Build(const TextRequest& r, TextBitmap& out) {
  const std::string text = r.richText ? StripRichText(r.text) : r.text;
  Face* face = FaceFor(r.font);
  if (!face) {
    out.placeholder = !text.empty();
    return;
  }
  const bool wrap = r.horizontalOverflow == HorizontalWrapMode::Wrap;
  const bool truncate = r.verticalOverflow == VerticalWrapMode::Truncate;
  const int box_w = std::max(0, r.boxWidth), box_h = std::max(0, r.boxHeight);
  const auto paragraphs = Paragraphs(text);

  // Never below one pixel; 14 units at a scale of 1.5 give 21.
  auto pixels_of = [&](int units) { return std::max(1, static_cast<int>(std::lround(units * r.pixelScale))); };
  auto lay = [&](TTF_Font* font, std::vector<std::string>& lines) {
    lines.clear();
    for (const auto& p : paragraphs) {
      if (wrap) {
        WrapParagraph(font, p, box_w, lines);
      } else {
        lines.push_back(p);
      }
    }
  };
  auto line_step = [&](TTF_Font* font) { return TTF_FontLineSkip(font) * r.lineSpacing; };
  auto block_height = [&](TTF_Font* font, size_t n) {
    return n == 0 ? 0.0f : static_cast<float>(TTF_FontHeight(font)) + line_step(font) * static_cast<float>(n - 1);
  };

  int units = r.fontSize;
  std::vector<std::string> lines;
  TTF_Font* font = nullptr;
  // An unusable range leaves fontSize in force.
  if (r.bestFit && r.bestFitMax >= r.bestFitMin && r.bestFitMin > 0) {
    // The largest size whose lines fit the box; the smallest when none does.
    auto fits = [&](int u) {
      TTF_Font* f = FontFor(face, pixels_of(u), r.style);
      if (!f) return false;
      lay(f, lines);
      if (block_height(f, lines.size()) > box_h + 0.5f) return false;
      for (const auto& l : lines)
        if (Width(f, l) > box_w) return false;
      return true;
    };
    // Halving the range relies on smaller sizes fitting whenever a larger one does. From 10 to 40
    // with 22 the largest that fits, it tries 25, 17, 21, 23 and 22.
    int lo = r.bestFitMin, hi = r.bestFitMax;
    units = lo;
    while (lo <= hi) {
      int mid = (lo + hi) / 2;
      if (fits(mid)) {
        units = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
  }
  font = FontFor(face, pixels_of(units), r.style);
  if (!font) {
    out.placeholder = !text.empty();
    return;
  }
  // Laid out again because the last size tried may not be the one chosen.
  lay(font, lines);
  out.fontPixelSize = pixels_of(units);

  size_t shown = lines.size();
  if (truncate) {
    // Only whole lines that fit the box's height are drawn.
    while (shown > 0 && block_height(font, shown) > box_h + 0.5f) --shown;
  }
  out.lines = static_cast<int>(shown);
  if (shown == 0) return;

  const float block_h = block_height(font, shown);
  float top = 0;
  // A block higher than the box gets a negative top: 68 in a box of 50 starts at -9 when centred
  // and at -18 when aligned to the bottom.
  switch (Vertical(r.alignment)) {
    case 1: top = (box_h - block_h) / 2; break;
    case 2: top = box_h - block_h; break;
    default: break;
  }
  const std::string prefix = face->key + "|" + std::to_string(out.fontPixelSize) + "|" +
                             std::to_string(static_cast<int>(r.style)) + "|";
  struct Placed {
    const Line* line;
    int x, y;
  };
  std::vector<Placed> placed;
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -(1 << 30), y1 = -(1 << 30);
  for (size_t i = 0; i < shown; ++i) {
    const Line& line = RenderLine(font, prefix, lines[i]);
    // Leaves the bounds alone, yet the line keeps its row because y comes from the index i.
    if (line.width == 0) continue;
    int x = 0;
    switch (Horizontal(r.alignment)) {
      // Floor rounds the same way for lines wider than the box: 103 in 100 gives -1.5 and so -2,
      // where a plain cast would give -1.
      case 1: x = static_cast<int>(std::floor((box_w - line.width) / 2.0f)); break;
      case 2: x = box_w - line.width; break;
      default: break;
    }
    const int y = static_cast<int>(std::lround(top + line_step(font) * static_cast<float>(i)));
    placed.push_back({&line, x, y});
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x + line.width);
    y1 = std::max(y1, y + line.height);
  }
  if (placed.empty()) return;
  // The bitmap covers just the drawn lines, so its offset from the box's top-left corner can be
  // negative when text overflows.
  out.ox = x0;
  out.oy = y0;
  out.width = x1 - x0;
  out.height = y1 - y0;
  out.alpha.assign(static_cast<size_t>(out.width) * out.height, 0);
  for (const Placed& p : placed) {
    for (int y = 0; y < p.line->height; ++y) {
      std::uint8_t* dst = &out.alpha[static_cast<size_t>(p.y - y0 + y) * out.width + (p.x - x0)];
      const std::uint8_t* src = &p.line->alpha[static_cast<size_t>(y) * p.line->width];
      // Lines overlap when the step is smaller than their height; taking the larger value keeps
      // one line's empty pixels from erasing another's glyphs.
      for (int x = 0; x < p.line->width; ++x) dst[x] = std::max(dst[x], src[x]);
    }
  }
}

const TextBitmap& TextEngine::Layout(const TextRequest& r) {
  std::string key;
  key.reserve(r.text.size() + r.font.size() + 64);
  key += r.font;
  key += '\x1f';
  key += std::to_string(static_cast<int>(r.style)) + "," + std::to_string(r.fontSize) + "," +
         std::to_string(std::lround(r.pixelScale * 256)) + "," + std::to_string(r.boxWidth) + "," +
         std::to_string(r.boxHeight) + "," + std::to_string(static_cast<int>(r.alignment)) + "," +
         std::to_string(std::lround(r.lineSpacing * 256)) + "," + std::to_string(static_cast<int>(r.horizontalOverflow)) +
         std::to_string(static_cast<int>(r.verticalOverflow)) + (r.bestFit ? "b" : "n") + std::to_string(r.bestFitMin) +
         "-" + std::to_string(r.bestFitMax) + (r.richText ? "r" : "p");
  key += '\x1f';
  key += r.text;
  auto it = layouts_.find(key);
  if (it == layouts_.end()) {
    CachedLayout c;
    Build(r, c.bitmap);
    c.bitmap.serial = ++serial_;
    it = layouts_.emplace(std::move(key), std::move(c)).first;
  }
  it->second.used = frame_;
  return it->second.bitmap;
}

void TextEngine::EndFrame() {
  if (assets_.signature() != bundle_signature_) {
    bundle_signature_ = assets_.signature();
    // Fonts of unloaded bundles close; names that fell back are looked up again.
    for (auto it = faces_.begin(); it != faces_.end();) {
      const bool from_gone_bundle = !it->second->bundle.empty() && !assets_.IsLoaded(it->second->bundle);
      // A named face that came from the system may now exist in a bundle, so it is looked up
      // again; the face for the empty name does not depend on bundles and stays.
      const bool fallback = it->second->bundle.empty() && !it->first.empty();
      if (from_gone_bundle || fallback) {
        for (auto& [k, f] : it->second->sizes)
          if (f) TTF_CloseFont(f);
        it = faces_.erase(it);
      } else {
        ++it;
      }
    }
    // Both caches may hold glyphs of fonts that were just closed or replaced.
    lines_.clear();
    layouts_.clear();
  }
  ++frame_;
  if (frame_ % 120 == 0) {
    // At frame 360 the cutoff is 120: an entry last used in frame 119 goes and one used in 120
    // stays. The test keeps the unsigned subtraction from wrapping in early frames.
    const std::uint64_t cutoff = frame_ > 240 ? frame_ - 240 : 0;
    std::erase_if(lines_, [&](const auto& kv) { return kv.second.used < cutoff; });
    std::erase_if(layouts_, [&](const auto& kv) { return kv.second.used < cutoff; });
  }
}

}  // namespace kt::render
