import type { ReactNode } from 'react';

export interface BannerProps {
  kind?: 'info' | 'warning' | 'danger';
  inline?: boolean;
  children: ReactNode;
  actions?: ReactNode;
  onDismiss?: () => void;
}

export function Banner({ kind = 'info', inline, children, actions, onDismiss }: BannerProps) {
  const classes = ['banner'];
  if (kind !== 'info') classes.push(`banner--${kind}`);
  if (inline) classes.push('banner--inline');
  return (
    <div className={classes.join(' ')} role={kind === 'info' ? undefined : 'alert'}>
      <div className="banner__text">{children}</div>
      {actions ? <div className="banner__actions">{actions}</div> : null}
      {onDismiss ? (
        <button type="button" className="banner-dismiss" aria-label="Dismiss" onClick={onDismiss}>
          ×
        </button>
      ) : null}
    </div>
  );
}
