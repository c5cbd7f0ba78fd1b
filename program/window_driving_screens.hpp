// What a window test keeps of a screen and holds it to: the layout check
// run in the page, and the screenshots kept as the test's artifacts.
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "window_driving_webdriver.hpp"

namespace tamsu::shell::testing {

// The layout check of a screen, run in its page: every control can be
// reached (inside the viewport, or inside a container that scrolls to it),
// is not covered by another element (what has scrolled under a header
// that stays in place is out of sight, not covered), and no two controls'
// boxes overlap; the build stamp and the toasts count as boxes too; no
// element cuts its text off (its scrollWidth above its clientWidth) unless
// it ends the text with an ellipsis and names it whole in a tooltip;
// nothing scrolls sideways, and no container cuts text it cannot scroll
// to. A closed disclosure's content does not show. While a dialog or a
// pop-up list is open only its own controls are checked: it covers the
// page. Answers one line a problem, each naming the element.
constexpr const char* kLayoutProblems = R"js(
const problems = [];
const name = (el) => {
  const text = (el.getAttribute('aria-label') || el.title || el.textContent || el.value || '')
      .trim().replace(/\s+/g, ' ').slice(0, 40);
  const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
  return `${el.tagName.toLowerCase()}${cls} "${text}"`;
};
const shown = (el) => {
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return false;
  // A closed disclosure keeps its content laid out but not drawn; only its
  // summary shows.
  const closed = el.closest('details:not([open])');
  if (closed && el.closest('summary')?.parentElement !== closed) return false;
  for (let a = el; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.visibility === 'hidden' || s.display === 'none' || Number(s.opacity) === 0) return false;
  }
  return true;
};
const scrollsY = (s) => s.overflowY === 'auto' || s.overflowY === 'scroll';
const clipsY = (s) => s.overflowY === 'hidden' || s.overflowY === 'clip';
const clipsX = (s) => s.overflowX !== 'visible';
const W = innerWidth, H = innerHeight;
// A dialog or an open pop-up list covers the page: only its own controls
// count while it is open.
const layer = [...document.querySelectorAll(
    '.modal-backdrop, .tag-combobox__pop, .select__pop, .row-menu__pop, .action-menu__pop, .ctx-menu')]
    .filter(shown).pop();
const scope = layer || document.body;
const controls = [...scope.querySelectorAll(
    'button, input:not([type=hidden]), select, textarea, a[href], summary, [role=button], ' +
    '[role=switch], [role=tab], [role=checkbox], [role=radio], [role=slider], [role=combobox], ' +
    '[role=separator]')].filter(shown);
// Where a control can be brought to: its box, with the vertical span of
// each container that scrolls it, clipped by each that does not.
const reachable = (el) => {
  const r = el.getBoundingClientRect();
  let top = r.top, bottom = r.bottom, left = r.left, right = r.right;
  for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    const b = a.getBoundingClientRect();
    if (scrollsY(s) && a.scrollHeight > a.clientHeight + 1) {
      // Scrolled to, it sits at the container's top.
      const h = Math.min(bottom - top, b.height);
      top = b.top;
      bottom = b.top + h;
    } else if (clipsY(s) && (top < b.top - 1 || bottom > b.bottom + 1)) {
      return `clipped by ${name(a)}`;
    }
    if (clipsX(s) && (left < b.left - 1 || right > b.right + 1)) return `cut at the side by ${name(a)}`;
  }
  if (top < -1 || bottom > H + 1 || left < -1 || right > W + 1) return 'outside the window';
  return null;
};
// Where a scrolling container's content shows: below the headers that
// stay at its top while the rest scrolls under them.
const viewTop = (a, el) => {
  let top = a.getBoundingClientRect().top;
  for (const c of a.children) {
    if (c.contains(el) || getComputedStyle(c).position !== 'sticky' || !shown(c)) continue;
    const b = c.getBoundingClientRect();
    if (b.top <= top + 1) top = Math.max(top, b.bottom);
  }
  return top;
};
// The part of an element not clipped by the containers around it (none
// when it is scrolled out of sight).
const seen = (el) => {
  const r = el.getBoundingClientRect();
  let left = Math.max(r.left, 0), top = Math.max(r.top, 0);
  let right = Math.min(r.right, W), bottom = Math.min(r.bottom, H);
  for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    const b = a.getBoundingClientRect();
    if (s.overflowY !== 'visible') { top = Math.max(top, viewTop(a, el)); bottom = Math.min(bottom, b.bottom); }
    if (s.overflowX !== 'visible') { left = Math.max(left, b.left); right = Math.min(right, b.right); }
  }
  return right - left > 1 && bottom - top > 1 ? {left, top, right, bottom} : null;
};
for (const el of controls) {
  const why = reachable(el);
  if (why) { problems.push(`${name(el)}: ${why}`); continue; }
  // What the pointer meets in the middle of a control's part in view.
  const r = seen(el);
  if (!r) continue;
  const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  const hit = document.elementFromPoint(x, y);
  if (hit && hit !== el && !el.contains(hit) && !hit.contains(el) && !(hit.closest('label') && hit.closest('label').contains(el)))
    problems.push(`${name(el)}: covered by ${name(hit)}`);
}
const boxes = controls.concat([...document.querySelectorAll('[data-testid="build-stamp"], .bgfin-toast')].filter(shown));
for (let i = 0; i < boxes.length; ++i) {
  for (let j = i + 1; j < boxes.length; ++j) {
    const a = boxes[i], b = boxes[j];
    if (a.contains(b) || b.contains(a)) continue;
    const p = seen(a), q = seen(b);
    if (!p || !q) continue;
    const w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
    const h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
    if (w > 1 && h > 1) problems.push(`${name(a)} overlaps ${name(b)}`);
  }
}
for (const el of scope.querySelectorAll('*')) {
  if (!shown(el) || el.clientWidth === 0 || el.matches('input, textarea, select, canvas, svg, svg *')) continue;
  if (el.scrollWidth <= el.clientWidth + 1) continue;
  const s = getComputedStyle(el);
  if ((s.overflowX === 'auto' || s.overflowX === 'scroll')) { problems.push(`${name(el)}: scrolls sideways`); continue; }
  if (s.textOverflow === 'ellipsis' && el.closest('[title]')) continue;
  const texts = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
  if (texts || s.overflowX !== 'visible') problems.push(`${name(el)}: text cut off (${el.scrollWidth} > ${el.clientWidth})`);
}
// Text that a container cuts without a way to scroll to it.
for (const el of scope.querySelectorAll('*')) {
  if (!shown(el) || el.matches('input, textarea, select, svg, svg *')) continue;
  if (![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '')) continue;
  const why = reachable(el);
  if (why && why !== 'outside the window') problems.push(`${name(el)}: text ${why}`);
}
return problems;
)js";

// The layout check's problems on the current window's page, one a line;
// empty when there are none.
inline std::string layout_problems(WebDriver& driver) {
  auto found = driver.execute(kLayoutProblems);
  if (!found || !found->as_list()) return "the layout check did not run: " + answer_text(found);
  std::string lines;
  for (const json::JsonValue& line : *found->as_list()) {
    if (line.as_string()) lines += *line.as_string() + "\n";
  }
  return lines;
}

// Where a test program keeps its screenshots: TAMSU_TEST_ARTIFACTS when
// set, else beside the test's working folder; `name` per program.
inline std::filesystem::path shots_folder(const std::string& name) {
  const char* set = std::getenv("TAMSU_TEST_ARTIFACTS");
  const std::filesystem::path base =
      set != nullptr && *set != '\0' ? std::filesystem::path(set) : std::filesystem::current_path();
  return base / name;
}

// Saves the current window as `name`.png in `folder`, once it has drawn
// what it holds, and holds the screen to the layout check
// (layout_problems, above): every screenshot a window test keeps is
// checked.
inline void save_screenshot(WebDriver& driver, const std::filesystem::path& folder,
                            const std::string& name) {
  settle(driver);
  auto shot = driver.command("GET", "/session/" + driver.session_id() + "/screenshot");
  ASSERT_TRUE(shot && shot->as_string()) << name << ": " << answer_text(shot);
  auto png = common::base64_decode(*shot->as_string());
  ASSERT_TRUE(png.has_value()) << name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  EXPECT_EQ(layout_problems(driver), "") << name;
}

// Waits up to `within` for `script`, then keeps the screen in `folder` as
// `name`, or as `name`-not-reached to show what came instead.
[[nodiscard]] inline bool keep_screen_when(WebDriver& driver, const std::filesystem::path& folder,
                                           const std::string& script, const std::string& name,
                                           std::chrono::milliseconds within) {
  const bool reached = driver.wait_until(script, within);
  settle(driver);
  save_screenshot(driver, folder, reached ? name : name + "-not-reached");
  return reached;
}

}  // namespace tamsu::shell::testing
