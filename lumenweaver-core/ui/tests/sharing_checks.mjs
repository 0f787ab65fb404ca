// Checks the Sharing page tests share: the texts a user sees, and whether a picture shows anything.

// Visible texts (and the placeholders, titles and labels of shown elements) outside the role bar.
export function visibleTexts(page) {
  return page.evaluate(() => {
    const role = document.getElementById('tray-role');
    const keep = role.style.display;
    role.style.display = 'none';
    const out = [document.body.innerText, document.title];
    for (const el of document.body.querySelectorAll('*')) {
      if (role.contains(el) || el.getClientRects().length === 0) continue;
      for (const name of ['placeholder', 'title', 'aria-label']) if (el.hasAttribute(name)) out.push(el.getAttribute(name));
    }
    role.style.display = keep;
    return out.join('\n');
  });
}

// How many colours a PNG holds (counting stops at 64), decoded by the browser in `decoder` (a page).
export async function coloursOf(decoder, png) {
  return decoder.evaluate(async (b64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${b64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    const data = g.getImageData(0, 0, image.width, image.height).data;
    const seen = new Set();
    for (let i = 0; i < data.length && seen.size < 64; i += 4) seen.add((data[i] << 24) | (data[i + 1] << 16) | (data[i + 2] << 8) | data[i + 3]);
    return seen.size;
  }, png.toString('base64'));
}
