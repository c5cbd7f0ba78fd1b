// Small layout blocks: the empty state, the page header, the labelled
// field.
import { useLayoutEffect, useRef, type ReactNode } from 'react';

export function EmptyState({
  title,
  body,
  action,
  inset,
}: {
  title: ReactNode;
  body?: ReactNode;
  action?: ReactNode;
  inset?: boolean;
}) {
  return (
    <div className={`empty${inset ? ' empty--inset' : ''}`}>
      <div className="empty__title">{title}</div>
      {body !== undefined ? <div className="empty__body">{body}</div> : null}
      {action ? <div className="empty__action">{action}</div> : null}
    </div>
  );
}

// Publishes its rendered height as --page-header-h on its parent so the page
// can place sticky content below it.
export function PageHeader({
  title,
  subtitle,
  actions,
  filters,
}: {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  filters?: ReactNode;
}) {
  const header = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    const el = header.current;
    const parent = el?.parentElement;
    if (!el || !parent) return undefined;
    const publish = () => parent.style.setProperty('--page-header-h', `${Math.round(el.getBoundingClientRect().height)}px`);
    publish();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(publish);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return (
    <header className="page-header" ref={header}>
      <div className="page-header__bar">
        <h1 className="page-header__title">{title}</h1>
        {actions ? <div className="page-header__actions">{actions}</div> : null}
      </div>
      {subtitle ? <p className="page-header__subtitle">{subtitle}</p> : null}
      {filters ? <div className="page-header__filters">{filters}</div> : null}
    </header>
  );
}

export function Field({
  label,
  htmlFor,
  tooltip,
  children,
}: {
  label: ReactNode;
  htmlFor?: string;
  tooltip?: string;
  children: ReactNode;
}) {
  return (
    <div className="field">
      <label className="field-label" htmlFor={htmlFor} title={tooltip}>
        {label}
      </label>
      {children}
    </div>
  );
}

// A page's error line, when there is one: the user's sentence in the
// danger colour, announced as an alert.
export function PageError({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p className="page-notice" role="alert" style={{ color: 'var(--danger)' }}>
      {text}
    </p>
  );
}
