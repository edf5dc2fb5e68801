// The contrast check shared by the browser tests.
// Contrast of every visible text on the page, from the rendered colours: the text's colour laid over
// the backgrounds of the element and its ancestors, opacity included. Returns the texts below `min`.
export function lowContrast(page, min) {
  return page.evaluate((minRatio) => {
    const parse = (c) => {
      let m = /^rgba?\(([^)]+)\)$/.exec(c);
      if (m) { const v = m[1].split(/[\s,/]+/).filter(Boolean).map(Number); return { r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1 }; }
      m = /^color\(srgb ([^)]+)\)$/.exec(c);
      if (m) { const v = m[1].split(/[\s/]+/).filter(Boolean).map(Number); return { r: v[0] * 255, g: v[1] * 255, b: v[2] * 255, a: v.length > 3 ? v[3] : 1 }; }
      return { r: 0, g: 0, b: 0, a: 0 };
    };
    const over = (top, a, under) => ({ r: top.r * a + under.r * (1 - a), g: top.g * a + under.g * (1 - a), b: top.b * a + under.b * (1 - a) });
    const lum = (c) => {
      const f = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
    };
    const low = [];
    for (const el of document.querySelectorAll('body *')) {
      if (!Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
      if (['OPTION', 'SCRIPT', 'STYLE', 'TITLE'].includes(el.tagName)) continue;
      const rect = el.getBoundingClientRect();
      if (rect.width <= 1 || rect.height <= 1 || !el.checkVisibility({ visibilityProperty: true })) continue;
      const chain = [];
      for (let n = el; n; n = n.parentElement) chain.unshift(n);
      let bg = { r: 255, g: 255, b: 255 };
      let opacity = 1;
      for (const n of chain) {
        const cs = getComputedStyle(n);
        opacity *= Number(cs.opacity);
        const c = parse(cs.backgroundColor);
        if (c.a > 0) bg = over(c, c.a * opacity, bg);
      }
      const fg = parse(getComputedStyle(el).color);
      const text = over(fg, fg.a * opacity, bg);
      const [hi, lo] = [lum(text), lum(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < minRatio) low.push(`${el.textContent.trim().slice(0, 30)} <${el.tagName.toLowerCase()} class="${el.className}"> ${ratio.toFixed(2)}:1`);
    }
    return low;
  }, min);
}
