// A product's cover in a 4:3 box, asked for once the box first comes into view.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { PRODUCTS } from '../texts';

export interface CoverThumbnailProps {
  root: string;
  path: string | null;
  alt: string;
}

export function CoverThumbnail({ root, path, alt }: CoverThumbnailProps) {
  const [shown, set_shown] = useState<{ key: string; src: string | null; failed: boolean } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const key = `${root}\u0000${path ?? ''}`;

  useEffect(() => {
    if (path === null || !box.current) return;
    let live = true;
    let asked = false;
    const observer = new IntersectionObserver((entries) => {
      if (asked || !entries.some((entry) => entry.isIntersecting)) return;
      asked = true;
      observer.disconnect();
      invoke('picture', { root, path }).then(
        (src) => {
          if (live) set_shown({ key, src, failed: false });
        },
        () => {
          if (live) set_shown({ key, src: null, failed: true });
        },
      );
    });
    observer.observe(box.current);
    return () => {
      live = false;
      observer.disconnect();
    };
  }, [root, path, key]);

  const now = shown && shown.key === key ? shown : null;
  return (
    <div className="thumb" ref={box}>
      {path === null ? (
        <span className="quiet">{PRODUCTS.no_cover}</span>
      ) : now?.failed ? (
        <span className="quiet">{PRODUCTS.bad_picture}</span>
      ) : now?.src ? (
        <img src={now.src} alt={alt} />
      ) : null}
    </div>
  );
}
