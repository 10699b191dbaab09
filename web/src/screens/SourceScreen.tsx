// Screen `source`: where the seller's products are now.
import { Heading } from '../lines';
import type { SourceId, SourcesReady } from '../records';
import { COMMON, ETSY_FILE_TEXT, SOURCE, SOURCES } from '../texts';

export interface SourceScreenProps {
  source: SourceId | null;
  sources_ready: SourcesReady;
  on_choose: (source: SourceId) => void;
  on_next: () => void;
}

export function SourceScreen({ source, sources_ready, on_choose, on_next }: SourceScreenProps) {
  return (
    <section className="screen">
      <Heading>{SOURCE.heading}</Heading>
      <p className="lead">{SOURCE.lead}</p>
      <div className="sources">
        {SOURCES.map((card) => {
          const enabled = card.id !== 'shopify' || sources_ready.shopify;
          const picked = enabled && card.id === source;
          const text = card.id === 'etsy' && !sources_ready.etsy ? ETSY_FILE_TEXT : card.text;
          return (
            <button
              key={card.id}
              type="button"
              className={picked ? 'source picked' : 'source'}
              aria-pressed={enabled ? picked : undefined}
              disabled={!enabled}
              onClick={() => on_choose(card.id)}
            >
              <span className="source-title">{card.title}</span>
              <span className="source-text">{text}</span>
              {!enabled && <span className="soon">{SOURCE.soon}</span>}
            </button>
          );
        })}
      </div>
      <div className="actions">
        <button type="button" className="primary" disabled={source === null} onClick={on_next}>
          {COMMON.next}
        </button>
      </div>
    </section>
  );
}
